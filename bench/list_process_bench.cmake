# list_meetings as a whole `quorvane invoke` process over 10,000 generated meetings, against `cat`
# of the same meta.md and summary.md files in the same run, both pinned to one core.
if(TARGET quorvane)
  add_executable(list_process_bench ${CMAKE_CURRENT_LIST_DIR}/list_process_bench.cpp)
  target_link_libraries(list_process_bench PRIVATE fmt::fmt)
  target_compile_definitions(list_process_bench PRIVATE QUORVANE_BINARY="$<TARGET_FILE:quorvane>")
  add_dependencies(list_process_bench quorvane)
endif()
