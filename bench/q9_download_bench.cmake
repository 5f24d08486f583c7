add_executable(q9_download_bench ${CMAKE_CURRENT_LIST_DIR}/q9_download_bench.cpp)
target_link_libraries(q9_download_bench PRIVATE app_q9sim q9lib app_platform common::text benchmark::benchmark)
