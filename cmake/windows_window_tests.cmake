# The window's tests in the Windows build. The Qt Test suites run under Wine on Qt's offscreen
# platform, each in a Wine prefix of its own (they write the registry), finding zq_window.dll,
# Qt's DLLs and the plugins in the program's folder (ZQ_WINE_QT_ENVIRONMENT, windows_e2e.cmake).
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)

# The tests write firmware files with `zqsim make-firmware`; the simulator is a Linux program,
# which Wine starts but cannot wait for, so here a Windows program of its own does it.
add_executable(zq_make_firmware ${PROJECT_SOURCE_DIR}/tests/wine/make_firmware_win32.cpp)
target_compile_options(zq_make_firmware PRIVATE ${ZQ_WARNINGS})
target_link_libraries(zq_make_firmware PRIVATE zq_firmware_builder)

function(zq_wine_window_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON ZQ_QT_RUNTIME ON)
  target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
  target_link_libraries(${name} PRIVATE zq_window Qt6::Test Qt6::Widgets)
  target_compile_definitions(${name} PRIVATE
    ZQBOOTLOADER_EXE="$<TARGET_FILE:zqbootloader>"
    ZQSIM_EXE="$<TARGET_FILE:zq_make_firmware>")
  add_dependencies(${name} zqbootloader zq_make_firmware)
  # Qt Test's DLL beside the test (the program's folder has only what the window needs).
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::Test> $<TARGET_FILE_DIR:${name}>)
endfunction()

# zq_wine_window_test(NAME SOURCES... [EXCEPT FUNCTION...] [DISPLAY N]): a Qt Test suite under
# Wine, all its test functions but those named after EXCEPT (which need the Linux desktop). With
# DISPLAY, on a virtual X server (the first free number from N on), for the suites that make
# native Win32 windows, which Wine makes only on a display; Qt's windows stay offscreen.
# The window has the style Windows gives it ("windowsvista", deployed beside the program), not
# the offscreen platform's own (Fusion), so that its measures are those of the Windows window.
function(zq_wine_window_test name)
  cmake_parse_arguments(T "" "DISPLAY" "EXCEPT" ${ARGN})
  zq_wine_window_program(${name} ${T_UNPARSED_ARGUMENTS})
  string(REPLACE ";" "," _except "${T_EXCEPT}")
  set(_command ${PROJECT_SOURCE_DIR}/tests/wine/qt_test_under_wine $<TARGET_FILE:${name}> "${_except}")
  set(_env "${ZQ_WINE_QT_ENVIRONMENT};WINEQT_STYLE_OVERRIDE=windowsvista"
           "WINEPREFIX=${PROJECT_BINARY_DIR}/wine-prefix-${name}")
  if(T_DISPLAY)
    set(_command /usr/bin/xvfb-run -a -n ${T_DISPLAY} -s "-screen 0 1024x768x24" ${_command})
    string(APPEND _env ";ZQ_WINE_KEEP_DISPLAY=1")
  endif()
  add_test(NAME ${name} COMMAND ${_command})
  set_tests_properties(${name} PROPERTIES LABELS window-wine ENVIRONMENT "${_env}")
endfunction()

# The same suite as on Linux, but for what is of the Linux desktop: the association (desktop
# entry and MIME type; the Windows form has its own suite) and the X display that cannot be
# opened.
zq_wine_window_test(zq_window_tests ${PROJECT_SOURCE_DIR}/tests/window/window_test.cpp
                    EXCEPT association displayThatDoesNotExist)
zq_wine_window_test(zq_window_win32_tests
                    ${PROJECT_SOURCE_DIR}/tests/window/window_win32_test.cpp DISPLAY 130)

# The window driven through "Auto" by the end-to-end tests of tests/wine (cmake/windows_e2e.cmake).
zq_wine_window_program(zq_window_driver ${PROJECT_SOURCE_DIR}/tests/wine/window_driver_win32.cpp)
