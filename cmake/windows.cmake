# Windows build, cross-compiled with mingw-w64 (see cmake/toolchain-mingw64.cmake and
# docs/windows.md). There are no Windows builds of the libraries here, so it reuses the Linux
# packages' headers, compiles the two Boost libraries that are not header-only from their
# sources, uses fmt header-only, and builds GoogleTest from Debian's source package.

set(VELMORA_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the host's Boost, CLI11 and fmt headers live")
set(VELMORA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, compiled with the cross compiler")

# Only links to the three library folders: the host include folder itself would let glibc's
# headers shadow mingw's.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_dir boost CLI fmt)
  if(NOT IS_DIRECTORY ${VELMORA_HOST_INCLUDE_DIR}/${_dir})
    message(FATAL_ERROR "${VELMORA_HOST_INCLUDE_DIR}/${_dir} is missing: install the library packages (scripts/install-deps.sh)")
  endif()
  file(CREATE_LINK ${VELMORA_HOST_INCLUDE_DIR}/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
endforeach()

file(STRINGS ${VELMORA_HOST_INCLUDE_DIR}/boost/version.hpp _boost_version REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" _boost_version "${_boost_version}")
if(_boost_version LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or later is needed, found BOOST_VERSION ${_boost_version}")
endif()

# Windows 10 API level everywhere, and a windows.h that defines no min/max macros and pulls in
# no winsock 1 (which clashes with Asio's winsock2).
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio picks its thread, mutex and event types from whether <pthread.h> came before it, so units
# that include a standard header first would disagree with those that do not on the layout of
# io_context internals (measured: handles closed twice, stdout among them). Decide it once.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
# At -O0 one Asio/Beast unit already has 32,524 COFF sections; the default limit is 32,767.
add_compile_options(-Wa,-mbig-obj)
# Self-contained executables: no mingw runtime DLLs to ship next to them.
add_link_options(-static -static-libgcc -static-libstdc++)

find_package(Threads REQUIRED)

add_library(velmora_boost_src STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_src.cpp)
target_include_directories(velmora_boost_src SYSTEM PUBLIC ${_host_headers} ${CMAKE_CURRENT_LIST_DIR}/windows-include)
target_link_libraries(velmora_boost_src PUBLIC ws2_32 mswsock bcrypt Threads::Threads)

add_library(velmora_deps INTERFACE)
target_link_libraries(velmora_deps INTERFACE velmora_boost_src)
target_compile_definitions(velmora_deps INTERFACE FMT_HEADER_ONLY)

# Wine shows the host's root as drive Z:. Paths the tests get from the build must name that
# drive: a bare "/work/..." would resolve against whatever drive the current folder is on.
if(CMAKE_CROSSCOMPILING)
  set(VELMORA_HOST_PATH_PREFIX "Z:")
endif()

if(VELMORA_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest and GTest::gtest_main, as the host's find_package(GTest) does.
  add_subdirectory(${VELMORA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
