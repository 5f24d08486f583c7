# Back up and restore a generated library of 200 meetings (1 GiB of audio), against `zip -r` of
# the same tree in the same run; reports MB/s and the peak resident memory of each side.
if(TARGET app_storage)
  add_executable(backup_bench ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cpp)
  target_link_libraries(backup_bench PRIVATE app_storage app_types common::proc benchmark::benchmark fmt::fmt)
endif()
