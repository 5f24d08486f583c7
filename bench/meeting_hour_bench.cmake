# The whole `mordane --meeting-id` on one hour of three-voice speech: the build before parallel
# decoding on one core, this build on one core and on four.
if(TARGET mordane AND TARGET rastik AND TARGET mordane_test_support)
  add_executable(meeting_hour_bench ${CMAKE_CURRENT_LIST_DIR}/meeting_hour_bench.cpp)
  target_link_libraries(meeting_hour_bench PRIVATE mordane_test_support common::fs common::proc fmt::fmt)
  target_compile_definitions(meeting_hour_bench PRIVATE MORDANE_BINARY="$<TARGET_FILE:mordane>"
                                                         RASTIK_BINARY="$<TARGET_FILE:rastik>")
  add_dependencies(meeting_hour_bench mordane rastik)
endif()
