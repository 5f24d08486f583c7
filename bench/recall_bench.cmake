# recall_memory over a 1,000-meeting memory through the bridge of a running `quorvane` (the
# stand-in processing sidecar and engine), beside a plain FTS5 ranked query over the same
# sentences, with the pipeline's stage times.
if(TARGET quorvane AND TARGET mordane AND TARGET lumaris AND TARGET app_memory AND TARGET standin_llm)
  pkg_check_modules(RECALL_BENCH_CURL REQUIRED IMPORTED_TARGET libcurl)
  add_executable(recall_bench ${CMAKE_CURRENT_LIST_DIR}/recall_bench.cpp)
  target_link_libraries(recall_bench PRIVATE app_memory standin_llm common::proc PkgConfig::RECALL_BENCH_CURL
                                             benchmark::benchmark fmt::fmt)
  target_compile_definitions(recall_bench PRIVATE QUORVANE_BINARY="$<TARGET_FILE:quorvane>"
                                                  MORDANE_BINARY="$<TARGET_FILE:mordane>"
                                                  LUMARIS_BINARY="$<TARGET_FILE:lumaris>")
  add_dependencies(recall_bench quorvane mordane lumaris)
endif()
