# Hashing a 1 GiB file for the import's de-duplication key against sha256sum of the same file.
add_executable(import_hash_bench ${CMAKE_CURRENT_LIST_DIR}/import_hash_bench.cpp)
target_link_libraries(import_hash_bench PRIVATE app_commands benchmark::benchmark fmt::fmt)
