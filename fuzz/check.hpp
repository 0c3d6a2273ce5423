// What the harnesses share: a failed property is a crash that libFuzzer records, with the
// reason printed first.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velmora::fuzz {

[[noreturn]] inline void property_failed(const char* file, int line, const char* condition, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velmora::fuzz

// The detail is built only when the property fails.
#define FUZZ_CHECK(condition, detail)                                                                 \
    do {                                                                                              \
        if (!(condition)) ::velmora::fuzz::property_failed(__FILE__, __LINE__, #condition, (detail)); \
    } while (false)
