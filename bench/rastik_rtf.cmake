# Real-time factor of rastik's server mode on a minute of speech (model loaded once).
if(TARGET rastik AND TARGET common::proc)
  add_executable(rastik_rtf ${CMAKE_CURRENT_LIST_DIR}/rastik_rtf.cpp)
  target_link_libraries(rastik_rtf PRIVATE rastik_test_support common::proc common::json benchmark::benchmark)
  target_compile_definitions(rastik_rtf PRIVATE RASTIK_BINARY="$<TARGET_FILE:rastik>")
  add_dependencies(rastik_rtf rastik)
endif()
