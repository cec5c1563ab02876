# What the window needs beside zqbootloader.exe on a Windows machine that has nothing installed:
# Qt's DLLs, the platform and style plugins in their folders, and the C++ runtime DLLs that Qt
# and the window library share (stripped: libstdc++-6.dll shrinks from about 24 MB to 2 MB).
# They are copied into the program's folder of the build tree, so that the build runs as the
# package does (scripts/wine build/windows/app/zqbootloader.exe), and scripts/package takes
# the folder from here. zq_window_deploy.txt lists every file, relative to the folder.
set(_app ${PROJECT_BINARY_DIR}/app)
set(_strip ${CMAKE_STRIP})
if(NOT _strip)
  find_program(_strip x86_64-w64-mingw32-strip REQUIRED)
endif()

set(_files)  # "source|destination relative to the folder"
foreach(_module Core Gui Widgets)
  list(APPEND _files "$<TARGET_FILE:Qt6::${_module}>|$<TARGET_FILE_NAME:Qt6::${_module}>")
endforeach()
foreach(_plugin QWindowsIntegrationPlugin QOffscreenIntegrationPlugin)
  list(APPEND _files "$<TARGET_FILE:Qt6::${_plugin}>|platforms/$<TARGET_FILE_NAME:Qt6::${_plugin}>")
endforeach()
list(APPEND _files
     "$<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>|styles/$<TARGET_FILE_NAME:Qt6::QWindowsVistaStylePlugin>")

set(_runtime)
foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "${_dll} of the cross compiler not found (got '${_path}')")
  endif()
  get_filename_component(_path "${_path}" REALPATH)
  list(APPEND _runtime "${_path}")
endforeach()

set(_outputs)
set(_commands)
set(_list_lines "zqbootloader.exe\nzq_window.dll\n")
foreach(_entry ${_files})
  string(REPLACE "|" ";" _pair "${_entry}")
  list(GET _pair 0 _from)
  list(GET _pair 1 _to)
  list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_from} ${_app}/${_to})
  string(APPEND _list_lines "${_to}\n")
endforeach()
foreach(_path ${_runtime})
  get_filename_component(_name ${_path} NAME)
  add_custom_command(OUTPUT ${_app}/${_name}
                     COMMAND ${_strip} --strip-unneeded -o ${_app}/${_name} ${_path}
                     DEPENDS ${_path}
                     COMMENT "Stripping ${_name} into the program's folder")
  list(APPEND _outputs ${_app}/${_name})
  string(APPEND _list_lines "${_name}\n")
endforeach()
file(GENERATE OUTPUT ${_app}/zq_window_deploy.txt CONTENT "${_list_lines}")

add_custom_target(zq_window_deploy ALL
  ${CMAKE_COMMAND} -E make_directory ${_app}/platforms ${_app}/styles
  ${_commands}
  DEPENDS ${_outputs}
  COMMENT "Copying Qt's DLLs and plugins beside the program"
  VERBATIM)
add_dependencies(zqbootloader zq_window_deploy)
