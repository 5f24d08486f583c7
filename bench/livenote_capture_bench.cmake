if(TARGET app_livenote)
  add_executable(livenote_capture_bench ${CMAKE_CURRENT_LIST_DIR}/livenote_capture_bench.cpp)
  target_link_libraries(livenote_capture_bench PRIVATE -Wl,--start-group app_livenote app_ipc app_commands app_lib app_core -Wl,--end-group benchmark::benchmark)
endif()
