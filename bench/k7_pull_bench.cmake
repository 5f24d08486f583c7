add_executable(k7_pull_bench ${CMAKE_CURRENT_LIST_DIR}/k7_pull_bench.cpp)
target_link_libraries(k7_pull_bench PRIVATE app_k7sim app_k7 app_platform benchmark::benchmark)
