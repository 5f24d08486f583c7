# vemblo's batch path (features, model, JSON) against the features alone, on a minute of speech.
if(TARGET vemblo_bench_main AND TARGET vemblo_lib)
  add_executable(vemblo_batch ${CMAKE_CURRENT_LIST_DIR}/vemblo_batch.cpp)
  target_link_libraries(vemblo_batch PRIVATE vemblo_bench_main vemblo_lib)
endif()
