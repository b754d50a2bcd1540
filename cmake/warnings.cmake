# Every target of the project builds with the same warnings; warnings are
# fixed in the code, not switched off.
set(BRISA_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)

function(brisa_target target)
  target_compile_options(${target} PRIVATE ${BRISA_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A library made of every .cpp of the current folder.  Modules are added by
# dropping their pair of files into the folder.
function(brisa_folder_library target)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
  else()
    add_library(${target} INTERFACE)
  endif()
  if(_srcs)
    brisa_target(${target})
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()
