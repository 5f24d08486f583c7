# The launch sweeps that read every meeting at start-up (zombie meetings and the memory-encode
# repair) over 10,000 generated meetings, against `grep -l '^status:'` over the same meta.md files
# in the same run, both pinned to one core.
if(TARGET app_commands)
  add_executable(launch_sweep_bench ${CMAKE_CURRENT_LIST_DIR}/launch_sweep_bench.cpp)
  target_link_libraries(launch_sweep_bench PRIVATE app_commands app_memory app_storage common::proc fmt::fmt)
endif()
