// Boost.Stacktrace, header-only, with the backend chosen per platform:
// - Linux: libbacktrace, which GCC ships as a static library, so fully static builds keep
//   function names, files and lines read from the program's own debug information, with no
//   helper process and nothing loaded at run time (addr2line would need a child process per
//   frame in the middle of a fault).
// - Windows (mingw): the basic backend, which captures with RtlCaptureStackBackTrace; the
//   Windows debug engine behind its named backend reads PDB files and finds nothing in mingw's
//   DWARF, so each frame is shown as module+offset, which survives address randomisation and can be
//   resolved offline with addr2line against the same build.
// - A compiler without libbacktrace's header (clang): the basic backend, names from dladdr.
#include "platform/backtrace.hpp"

#ifndef _WIN32
#if __has_include(<backtrace.h>)
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#endif

#include <boost/stacktrace.hpp>

#ifdef _WIN32
#include <windows.h>

#include <cstdint>

#include <fmt/format.h>

#include "platform/text.hpp"
#endif

namespace velmora::platform {

#ifdef _WIN32

namespace {

std::string describe_frame(const boost::stacktrace::frame& frame) {
    const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
    MEMORY_BASIC_INFORMATION info{};
    wchar_t module[MAX_PATH];
    if (VirtualQuery(frame.address(), &info, sizeof info) == 0 || info.AllocationBase == nullptr) {
        return fmt::format("0x{:016X}", address);
    }
    const auto base = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(info.AllocationBase), module, MAX_PATH);
    if (length == 0) return fmt::format("0x{:016X}", address);
    const std::wstring_view path(module, length);
    const auto slash = path.find_last_of(L"\\/");
    const auto name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
    return fmt::format("{}+0x{:X}", narrow(name), address - base);
}

}  // namespace

std::string capture_backtrace(std::size_t skip) noexcept {
    try {
        const boost::stacktrace::stacktrace trace(skip + 1, static_cast<std::size_t>(-1));
        std::string text;
        for (std::size_t i = 0; i < trace.size(); ++i) {
            if (i != 0) text += '\n';
            text += fmt::format("{:2}# {}", i, describe_frame(trace[i]));
        }
        return text;
    } catch (...) {
        return {};
    }
}

#else

std::string capture_backtrace(std::size_t skip) noexcept {
    try {
        const boost::stacktrace::stacktrace trace(skip + 1, static_cast<std::size_t>(-1));
        std::string text = boost::stacktrace::to_string(trace);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    } catch (...) {
        return {};
    }
}

#endif

}  // namespace velmora::platform
