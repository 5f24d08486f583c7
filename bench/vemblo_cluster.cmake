# vemblo's centroid clustering on 1,000 and 8,000 random embeddings, against a plain rescan.
if(TARGET vemblo_test_support)
  add_executable(vemblo_cluster ${CMAKE_CURRENT_LIST_DIR}/vemblo_cluster.cpp)
  target_link_libraries(vemblo_cluster PRIVATE vemblo_test_support benchmark::benchmark)
endif()
