// Boost's assertions in Debug builds. velmora_core sets BOOST_ENABLE_ASSERT_DEBUG_HANDLER for
// everything that links it, so they come here; Release builds compile them out as before.
// Every failed assertion stays fatal but one: Boost 1.81's chunked-body parser asserts that it
// resumes after the last chunk with at least 5 bytes, yet "0\r\n" alone may have arrived
// before (a body without data chunks, cut right after its last-chunk line), and it then
// resumes with 4. The input is valid and the code after the assertion stays inside the
// buffer, so it goes on as a Release build does; otherwise any client could end a Debug build.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/version.hpp>

namespace {

bool known_false_alarm(const char* expr, const char* function, const char* file) {
#if BOOST_VERSION == 108100
    return std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr &&
           std::strstr(function, "parse_chunk_header") != nullptr;
#else
    (void)expr;
    (void)function;
    (void)file;
    return false;
#endif
}

}  // namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
    if (known_false_alarm(expr, function, file)) return;
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
    std::abort();
}

}  // namespace boost
