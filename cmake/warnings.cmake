# Every target of the project builds with the same warnings; warnings are
# fixed in the code, not switched off.
set(BRISA_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough
    # clang's -Wunused already refuses an unused constant of a .cpp; gcc only
    # does at level 1 (level 2 would also flag every header's constants).
    $<$<CXX_COMPILER_ID:GNU>:-Wunused-const-variable=1>)
# CI turns every warning into an error, so a new one stops the build there.
option(BRISA_WERROR "Treat compiler warnings as errors" OFF)
if(BRISA_WERROR)
  list(APPEND BRISA_WARNINGS -Werror)
endif()

function(brisa_target target)
  target_compile_options(${target} PRIVATE ${BRISA_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A library made of every .cpp of the current folder.  Modules are added by
# dropping their pair of files into the folder.  The arguments after the
# target name are the libraries the folder uses, and only those: the layer
# check (scripts/check-layers) holds the folder's includes against them and
# refuses a circle between folders.
function(brisa_folder_library target)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    brisa_target(${target})
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
  file(RELATIVE_PATH _dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" " " _uses "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY BRISA_LAYERS "${target} ${_dir}: ${_uses}")
endfunction()

# The file check of a folder's library (scripts/check-circles): after the
# library is built, its files must form no circle, by their includes and by
# the symbols their objects take from each other.
function(brisa_folder_no_circles target)
  file(RELATIVE_PATH _dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  add_custom_target(${target}_no_circles ALL
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-circles ${_dir} ${CMAKE_NM} $<TARGET_OBJECTS:${target}>
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Checking that the files of ${_dir} form no circle"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_dependencies(${target}_no_circles ${target})
endfunction()
