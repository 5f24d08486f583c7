# The voice encoder's speed on one core: the diarizer's windows over real conversations against the
# encoder's published reference under PyTorch, and utterances against the statistics model.
if(TARGET vemblo_bench_main)
  add_executable(voice_encoder_speed ${CMAKE_CURRENT_LIST_DIR}/voice_encoder_speed.cpp)
  target_link_libraries(voice_encoder_speed PRIVATE vemblo_bench_main common::fs common::proc)
  target_compile_definitions(voice_encoder_speed PRIVATE VOICE_ENCODER_FILE="${VEMBLO_VOICE_ENCODER_FILE}"
    QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(voice_encoder_speed mordane_models)
endif()
