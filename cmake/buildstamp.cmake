# The image's build time stamp (seconds since 1970, UTC), the same for every
# build of the same sources: SOURCE_DATE_EPOCH when the environment gives
# it, else the time of the last commit, else (a source tree without git,
# such as a tarball) the modification time of the top CMakeLists.txt.
# Written to generated/brisa_build_stamp.h, which the boot data (the
# running image's KBF1 header) and kbf-pack read.  A new commit configures
# the build again.
set(BRISA_BUILD_STAMP "")
set(BRISA_BUILD_STAMP_FROM "")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(BRISA_BUILD_STAMP "$ENV{SOURCE_DATE_EPOCH}")
  set(BRISA_BUILD_STAMP_FROM "SOURCE_DATE_EPOCH")
endif()
find_program(BRISA_GIT git)
if(BRISA_BUILD_STAMP STREQUAL "" AND BRISA_GIT)
  execute_process(COMMAND ${BRISA_GIT} log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _stamp OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _stamp_rc ERROR_QUIET)
  if(_stamp_rc EQUAL 0 AND _stamp MATCHES "^[0-9]+$")
    set(BRISA_BUILD_STAMP "${_stamp}")
    set(BRISA_BUILD_STAMP_FROM "the last commit")
    execute_process(COMMAND ${BRISA_GIT} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE _git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${_git_dir}/logs/HEAD")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_git_dir}/logs/HEAD")
    endif()
  endif()
endif()
if(BRISA_BUILD_STAMP STREQUAL "")
  file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt BRISA_BUILD_STAMP "%s" UTC)
  set(BRISA_BUILD_STAMP_FROM "the time of CMakeLists.txt")
endif()
message(STATUS "Build time stamp ${BRISA_BUILD_STAMP} (from ${BRISA_BUILD_STAMP_FROM})")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brisa_build_stamp.h.in ${PROJECT_BINARY_DIR}/generated/brisa_build_stamp.h
               @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
