# rastik one-shot against Debian's plain decoder on ten minutes of meeting-like speech.
if(TARGET rastik AND TARGET common::proc)
  add_executable(rastik_vs_plain ${CMAKE_CURRENT_LIST_DIR}/rastik_vs_plain.cpp)
  target_link_libraries(rastik_vs_plain PRIVATE rastik_test_support common::proc common::json fmt::fmt)
  target_compile_definitions(rastik_vs_plain PRIVATE RASTIK_BINARY="$<TARGET_FILE:rastik>")
  add_dependencies(rastik_vs_plain rastik)
endif()
