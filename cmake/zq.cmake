# Our own code builds with -Wall -Wextra, and warnings are errors through CMake's
# COMPILE_WARNING_AS_ERROR property, set here for every target of this project. On another
# compiler that warns where ours does not, `cmake --compile-no-warning-as-error ...` (configure)
# or -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF builds anyway.
if(NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()
set(ZQ_WARNINGS -Wall -Wextra)

# zq_platform_sources(OUT FILES...): the files of FILES that this platform builds. A file whose
# name ends in _posix or _linux (before .cpp, or before a final _test) is built on Linux only,
# one ending in _win32 on Windows only, one ending in _qt only where QtCore is there
# (ZQ_WITH_QT); all others everywhere. Interfaces stay in plain headers.
function(zq_platform_sources out)
  set(_keep)
  foreach(_f ${ARGN})
    get_filename_component(_stem ${_f} NAME_WE)
    if(_stem MATCHES "_(posix|linux)(_test)?$")
      if(WIN32)
        continue()
      endif()
    elseif(_stem MATCHES "_win32(_test)?$")
      if(NOT WIN32)
        continue()
      endif()
    elseif(_stem MATCHES "_qt(_test)?$")
      if(NOT ZQ_WITH_QT)
        continue()
      endif()
    endif()
    list(APPEND _keep ${_f})
  endforeach()
  set(${out} ${_keep} PARENT_SCOPE)
endfunction()

# zq_library(NAME DEPS...): one static library from every .cpp of this platform in the current
# folder.
function(zq_library name)
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  zq_platform_sources(_src ${_all})
  if(NOT _src)
    set(_src ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()
