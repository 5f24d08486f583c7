# quorvane_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable registered with CTest, one test per suite.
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
  # Not a program users run: the check that every program answers --help leaves it out.
  set_target_properties(${name} PROPERTIES QUORVANE_TEST_PROGRAM ON)
  # Test files are compiled eight to a unit: most of a test file's compile time is parsing the
  # same headers, so a unit parses them once for eight. Helpers in a test file's anonymous
  # namespace therefore need names of their own within the program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # One ctest test per suite (see gtest_suites.cmake), listed before the tests run rather than at
  # build time, so a parallel build is not held up by running sanitized programs.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(QV_EXE [==[$<TARGET_FILE:${name}>]==])
set(QV_NAME [==[${name}]==])
set(QV_OUT [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(QV_ENV [==[QUORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
