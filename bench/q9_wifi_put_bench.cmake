# The Wi-Fi leg of a push to the Q9: wifi_upload of a 64 MiB file to the simulated device's
# loopback endpoint against Debian's curl -T uploading the same file there, with the heap
# wifi_upload holds beyond its body for a small and a large file.
add_executable(q9_wifi_put_bench ${CMAKE_CURRENT_LIST_DIR}/q9_wifi_put_bench.cpp)
target_link_libraries(q9_wifi_put_bench PRIVATE q9lib q9lib_testing common::proc common::log fmt::fmt)
