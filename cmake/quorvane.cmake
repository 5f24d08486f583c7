# quorvane_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable registered with CTest. Discovery runs before the tests, not at build time,
# so a parallel build is not held up by running sanitized binaries.
function(quorvane_test name)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  # A test still being written is skipped rather than breaking everyone's configure.
  foreach(src ${T_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(WARNING "${name}: ${src} does not exist yet; test skipped")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  # Test files are compiled eight to a unit: most of a test file's compile time is parsing the
  # same headers, so a unit parses them once for eight. Helpers in a test file's anonymous
  # namespace therefore need names of their own within the program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
