# Joining a live note's 12 segments (2 h, a third of them 48 kHz stereo and converted) into
# audio.wav, against sox joining the same files, with the join's own peak memory; and lexical plus
# semantic anchoring of 300 jots on a 2 h transcript.
if(TARGET app_livenote AND TARGET mordane)
  add_executable(livenote_concat_bench ${CMAKE_CURRENT_LIST_DIR}/livenote_concat_bench.cpp)
  target_link_libraries(livenote_concat_bench PRIVATE app_livenote common::proc fmt::fmt)
  target_compile_definitions(livenote_concat_bench PRIVATE MORDANE_BINARY="$<TARGET_FILE:mordane>")
  add_dependencies(livenote_concat_bench mordane)
endif()
