# Run by ctest before the tests (a TEST_INCLUDE_FILES script): lists the suites of one GoogleTest
# program and registers one test per suite, so the cases of a suite share one process instead of
# starting a sanitized program for every case. The list is made again only when the program is
# newer than it.
#
# In: QV_EXE (the program), QV_NAME (its target name), QV_OUT (the generated list), QV_ENV.
if(NOT EXISTS "${QV_EXE}")
  add_test("${QV_NAME}_NOT_BUILT" "${QV_NAME}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${QV_OUT}" OR "${QV_EXE}" IS_NEWER_THAN "${QV_OUT}")
  execute_process(COMMAND "${QV_EXE}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${QV_EXE} --gtest_list_tests failed (${status}): ${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  foreach(line IN LISTS lines)
    # A suite line starts in the first column and ends its name with a dot; a type-parameterised
    # suite adds a comment after it.
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND script
        "add_test([==[${QV_NAME}:${suite}]==] [==[${QV_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${QV_NAME}:${suite}]==] PROPERTIES ENVIRONMENT [==[${QV_ENV}]==])\n")
    endif()
  endforeach()
  file(WRITE "${QV_OUT}" "${script}")
endif()
include("${QV_OUT}")
