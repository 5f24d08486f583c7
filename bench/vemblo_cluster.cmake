# vemblo's centroid clustering on 1,000 and 8,000 random embeddings, against a plain rescan.
if(TARGET vemblo_bench_main)
  add_executable(vemblo_cluster ${CMAKE_CURRENT_LIST_DIR}/vemblo_cluster.cpp)
  target_link_libraries(vemblo_cluster PRIVATE vemblo_bench_main)
endif()
