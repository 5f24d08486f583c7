add_executable(k7_sync_bench ${CMAKE_CURRENT_LIST_DIR}/k7_sync_bench.cpp)
target_link_libraries(k7_sync_bench PRIVATE app_k7sim app_k7 app_commands app_shell app_platform common::proc)
