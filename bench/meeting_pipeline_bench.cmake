# The whole `mordane --meeting-id` on ten minutes of three-voice speech against rastik alone on
# the same audio, with the processing tree's peak memory.
if(TARGET mordane AND TARGET rastik AND TARGET mordane_test_support)
  add_executable(meeting_pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/meeting_pipeline_bench.cpp)
  target_link_libraries(meeting_pipeline_bench PRIVATE mordane_test_support common::fs common::proc benchmark::benchmark)
  target_compile_definitions(meeting_pipeline_bench PRIVATE MORDANE_BINARY="$<TARGET_FILE:mordane>"
                                                            RASTIK_BINARY="$<TARGET_FILE:rastik>")
  add_dependencies(meeting_pipeline_bench mordane rastik)
endif()
