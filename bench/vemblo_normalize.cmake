# vemblo's stage 0 on an hour of 44.1 kHz stereo audio against the ffmpeg tool doing the same conversion.
if(TARGET vemblo_bench_main)
  add_executable(vemblo_normalize ${CMAKE_CURRENT_LIST_DIR}/vemblo_normalize.cpp)
  target_link_libraries(vemblo_normalize PRIVATE vemblo_bench_main vemblo_pipeline_stages)
endif()
