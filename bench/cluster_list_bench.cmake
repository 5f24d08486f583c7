# list_clusters over 5,000 generated meeting folders against listing and reading every meta.md
# the same way (list_meeting_dirs and read_meta) over the same tree in the same run.
add_executable(cluster_list_bench ${CMAKE_CURRENT_LIST_DIR}/cluster_list_bench.cpp)
target_link_libraries(cluster_list_bench PRIVATE app_commands app_storage app_types benchmark::benchmark fmt::fmt)
