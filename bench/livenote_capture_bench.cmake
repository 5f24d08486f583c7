if(TARGET app_livenote)
  add_executable(livenote_capture_bench ${CMAKE_CURRENT_LIST_DIR}/livenote_capture_bench.cpp)
  target_link_libraries(livenote_capture_bench PRIVATE app_livenote benchmark::benchmark)
endif()
