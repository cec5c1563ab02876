# Our own code builds with -Wall -Wextra, and warnings are errors through CMake's
# COMPILE_WARNING_AS_ERROR property, set here for every target of this project. On another
# compiler that warns where ours does not, `cmake --compile-no-warning-as-error ...` (configure)
# or -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF builds anyway.
if(NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()
set(ZQ_WARNINGS -Wall -Wextra)

# zq_library(NAME DEPS...): one static library from every .cpp in the current folder.
function(zq_library name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    set(_src ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZQ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()
