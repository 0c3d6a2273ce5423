# Included before src/ in a fuzzing tree: every target gets libFuzzer's coverage
# instrumentation, so that the fuzzer is guided by the library's branches, not only by
# those of the harnesses.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELMORA_FUZZ needs clang's libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
if(VELMORA_SANITIZE MATCHES "undefined")
  # clang 14 cannot emit the function-type check for coroutine frames.
  add_compile_options(-fno-sanitize=function)
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++20")
check_cxx_source_compiles([[
#include <source_location>
int main() { return static_cast<int>(std::source_location::current().line()); }
]] VELMORA_HAVE_SOURCE_LOCATION)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT VELMORA_HAVE_SOURCE_LOCATION)
  # clang 14 lacks the builtin that libstdc++ 12 builds std::source_location on.
  include_directories(BEFORE ${CMAKE_CURRENT_LIST_DIR}/compat)
endif()
