# The extractive engine on rastik's words of flite speech: to-do recall and precision on labelled
# units, answer accuracy on two corpora, and the cost of a question beside the answerer it replaced.
if(TARGET standin_llm AND TARGET mordane AND TARGET rastik)
  add_executable(engine_answers_bench ${CMAKE_CURRENT_LIST_DIR}/engine_answers_bench.cpp)
  target_link_libraries(engine_answers_bench PRIVATE standin_llm common::proc common::json benchmark::benchmark fmt::fmt)
  target_compile_definitions(engine_answers_bench PRIVATE MORDANE_BINARY="$<TARGET_FILE:mordane>"
                                                          RASTIK_BINARY="$<TARGET_FILE:rastik>")
  add_dependencies(engine_answers_bench mordane rastik)
endif()
