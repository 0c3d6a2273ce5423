// Where the tests find the shared conformance suites (the Hjson and JSON test files), which
// live beside the checkout in ../shared/testdata, not in it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace velmora::test_data {

// Whether the suite's file or folder is there. When it is not, says so on standard error in a
// line that ctest's SKIP_REGULAR_EXPRESSION (tests/unit/CMakeLists.txt) turns into a Skipped
// test of its own, so that a missing suite shows in the summary and not only as a gtest SKIPPED
// inside a passing executable. The caller then skips with GTEST_SKIP.
inline bool conformance_suite_present(std::string_view suite, const std::filesystem::path& needed) {
    if (std::filesystem::exists(needed)) return true;
    std::fprintf(stderr,
                 "NOTE: the %.*s conformance suite did not run: %s not found (the shared test data belongs in "
                 "../shared/testdata beside the checkout, or set VELMORA_TESTDATA_DIR when configuring)\n",
                 static_cast<int>(suite.size()), suite.data(), needed.string().c_str());
    return false;
}

}  // namespace velmora::test_data
