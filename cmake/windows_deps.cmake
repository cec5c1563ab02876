# What the Windows build takes from the host: Debian ships no Qt, libserialport or hidapi for
# mingw-w64, so only the console program is built; it reads its settings from the registry.

# toml++ header-only. Its folder alone goes on the include path (through a link in the build
# tree): all of /usr/include would bring the host's C library headers in.
find_path(ZQ_TOMLPP_DIR toml++/toml.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT ZQ_TOMLPP_DIR)
  message(FATAL_ERROR "toml++ headers not found (Debian package libtomlplusplus-dev)")
endif()
set(_toml_include ${CMAKE_BINARY_DIR}/toml_include)
file(MAKE_DIRECTORY ${_toml_include})
file(CREATE_LINK ${ZQ_TOMLPP_DIR}/toml++ ${_toml_include}/toml++ SYMBOLIC)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_include_directories(tomlplusplus::tomlplusplus SYSTEM INTERFACE ${_toml_include})
target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)

# zlib from libz-mingw-w64-dev, the static library (not the import library of zlib1.dll).
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# GoogleTest from its sources, built with the cross compiler.
set(ZQ_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${ZQ_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Windows 7 and later API; UTF-16 ("W") Win32 calls by default; the C runtime's localtime_r
# and gmtime_r.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
