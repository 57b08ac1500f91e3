# One static library per source folder: olvane_<folder>, built from every .cpp in it
# (a sub-folder such as core/base gives olvane_core_base).
# DEPS names the libraries it may use; the order of folders keeps the direction visible.
function(olvane_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PACKAGES" ${ARGN})
  string(REPLACE "/" "_" name ${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(olvane_${name} STATIC ${sources})
  target_include_directories(olvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(olvane_${name} PUBLIC ${ARG_DEPS} ${ARG_PACKAGES})
  target_precompile_headers(olvane_${name} PRIVATE <nlohmann/json.hpp>)
endfunction()

# A folder of folders used as one: olvane_<name> brings the listed libraries
# (and what they use).
function(olvane_group name)
  add_library(olvane_${name} INTERFACE)
  foreach(folder ${ARGN})
    string(REPLACE "/" "_" lib ${folder})
    target_link_libraries(olvane_${name} INTERFACE olvane_${lib})
  endforeach()
endfunction()

# One test program per folder, labelled with the folder name.
function(olvane_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(tests_${folder} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/main.cpp)
  target_link_libraries(tests_${folder} PRIVATE olvane_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
  target_precompile_headers(tests_${folder} PRIVATE <nlohmann/json.hpp> <gtest/gtest.h>)
  # listing the tests takes a sanitizer build seconds on a busy machine; the
  # longest tests (whole windows, a real JVM) take 60-90 s when idle, and a
  # busy machine gets ten times that
  # NO_PRETTY_VALUES: a row named by its own name generator would otherwise
  # carry gtest's "# GetParam() = ..." comment into its ctest name, and ctest
  # keeps no timings for a name with spaces (so those rows never start first)
  gtest_discover_tests(tests_${folder}
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${folder} TIMEOUT 900
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
