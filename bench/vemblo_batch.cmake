# vemblo's batch path (features, model, JSON) against the features alone, on a minute of speech.
if(TARGET vemblo_test_support AND TARGET vemblo_lib)
  add_executable(vemblo_batch ${CMAKE_CURRENT_LIST_DIR}/vemblo_batch.cpp)
  target_link_libraries(vemblo_batch PRIVATE vemblo_test_support vemblo_lib benchmark::benchmark)
endif()
