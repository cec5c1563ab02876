# What the Windows build takes from the host. Debian ships no libserialport or hidapi for
# mingw-w64 (the links use the Win32 API), and no Qt: scripts/qt-mingw builds Qt for the window
# from Debian's source, and scripts/build windows hands it in through Qt's toolchain file.

enable_language(RC)  # the program's version resource

# The programs carry their C++ runtime inside (an .exe needs no DLL beside it), except those
# that use Qt (property ZQ_QT_RUNTIME): they share the runtime DLLs with Qt's own DLLs.
set(_static_runtime "$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:ZQ_QT_RUNTIME>>>>")
add_link_options("$<${_static_runtime}:-static>" "$<${_static_runtime}:-static-libgcc>"
                 "$<${_static_runtime}:-static-libstdc++>")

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

# nlohmann/json header-only, its folder alone on the include path as for toml++.
find_path(ZQ_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT ZQ_NLOHMANN_DIR)
  message(FATAL_ERROR "nlohmann/json headers not found (Debian package nlohmann-json3-dev)")
endif()
set(_json_include ${CMAKE_BINARY_DIR}/json_include)
file(MAKE_DIRECTORY ${_json_include})
file(CREATE_LINK ${ZQ_NLOHMANN_DIR}/nlohmann ${_json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_json_include})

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
