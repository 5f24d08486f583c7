# The extractive engine on rastik's words of flite speech: to-do recall and precision on labelled
# units, answer accuracy on two corpora of meetings synced from the simulated recorder, and the
# cost of a question beside the answerer it replaced.
if(TARGET standin_llm AND TARGET mordane AND TARGET rastik AND TARGET quorvane)
  add_executable(engine_answers_bench ${CMAKE_CURRENT_LIST_DIR}/engine_answers_bench.cpp)
  target_link_libraries(engine_answers_bench PRIVATE standin_llm common::proc common::json common::fs benchmark::benchmark fmt::fmt)
  target_compile_definitions(engine_answers_bench PRIVATE MORDANE_BINARY="$<TARGET_FILE:mordane>"
                                                          RASTIK_BINARY="$<TARGET_FILE:rastik>"
                                                          QUORVANE_BINARY="$<TARGET_FILE:quorvane>")
  add_dependencies(engine_answers_bench mordane rastik quorvane quorvane_daemon_links)
endif()
