# Our own code builds with all warnings as errors.
set(ZQ_WARNINGS -Wall -Wextra -Werror)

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
