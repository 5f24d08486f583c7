# A 256 MiB model download from a loopback server through common/net with resume into a partial
# file against Debian's curl tool fetching the same file, and the download check's SHA-256 of
# 1 GiB against sha256sum, in the same run.
add_executable(download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(download_bench PRIVATE app_commands PkgConfig::BENCH_HTTPLIB benchmark::benchmark fmt::fmt)
