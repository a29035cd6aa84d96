# Unity builds: with VEZ_UNITY, each library and test binary of ours is
# compiled as a few batches of its source files instead of one translation
# unit per file. Most of what a file costs to compile is the standard, fmt
# and JSON headers it includes and the templates it instantiates from them;
# a batch pays for those once. The test and sanitizer flavours, which are
# compiled from scratch on every CI run, use it (scripts/build).
#
# A batch is one translation unit, so two files of a batch must not define
# the same file-local name. The files below still do, with a helper or a
# constant that another file of their target defines under the same name;
# each is compiled on its own until those helpers are defined once.
set(VEZ_UNITY_BATCH 16 CACHE STRING "Source files per unity batch")
if(VEZ_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VEZ_UNITY_BATCH})
endif()

set(VEZ_UNITY_ALONE
  tests/unit/fsops/confinement_test.cpp
  tests/unit/report/observation_report_test.cpp tests/unit/report/observed_response_test.cpp)

# vez_unity_sources(SOURCES...): marks the sources of the calling directory
# that must be compiled on their own.
function(vez_unity_sources)
  foreach(source IN LISTS ARGN)
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${full})
    if(relative IN_LIST VEZ_UNITY_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
