// Helpers shared by the unit tests: temporary folders, files, the working directory, running
// a coroutine to its end, and checks on child processes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async.hpp"

#ifndef _WIN32
#include <cerrno>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmora::testing {

using namespace std::chrono_literals;

// A generous safety net for the io_context; nothing in these tests should come near it.
inline constexpr auto safety_net = 60s;

// Runs the coroutine to its end on the context and hands back its value.
template <class T>
T run_to_end(asio::io_context& ctx, awaitable<T> operation) {
    std::optional<T> value;
    std::exception_ptr failure;
    asio::co_spawn(
        ctx, [&]() -> awaitable<void> { value.emplace(co_await std::move(operation)); },
        [&](std::exception_ptr error) { failure = error; });
    ctx.run_for(safety_net);
    ctx.restart();
    if (failure) std::rethrow_exception(failure);
    if (!value) throw std::runtime_error("operation did not finish within the safety net");
    return std::move(*value);
}

template <class T>
T run_to_end(awaitable<T> operation) {
    asio::io_context ctx;
    return run_to_end(ctx, std::move(operation));
}

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string("velmora-") + (test ? test->name() : "test") + "-" +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                                 std::to_string(counter++);
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

    // Writes a file below the folder, creating its parent folders; gives its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

// Runs a test body with another working directory, for code that works relative to it.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
        std::filesystem::create_directories(path);
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

inline void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

#ifndef _WIN32

// Gone means no such process, or a zombie left to an init that does not reap.
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// True when this process has no child at all, running or unreaped.
inline bool no_children_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

inline std::set<std::string> open_descriptors(const std::string& proc_dir = "/proc/self/fd") {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(proc_dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

inline std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body) {
    const auto path = dir / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

#endif

}  // namespace velmora::testing
