# The voice encoder's speed on one core: a minute of speech, against the statistics model it replaced.
if(TARGET vemblo_bench_main)
  add_executable(voice_encoder_speed ${CMAKE_CURRENT_LIST_DIR}/voice_encoder_speed.cpp)
  target_link_libraries(voice_encoder_speed PRIVATE vemblo_bench_main)
  target_compile_definitions(voice_encoder_speed PRIVATE VOICE_ENCODER_FILE="${VEMBLO_VOICE_ENCODER_FILE}")
  add_dependencies(voice_encoder_speed mordane_models)
endif()
