# rebuild_brain_db over generated meetings with the processing stand-in (mordane) and the engine
# stand-in (lumaris), its phases timed, against a bare FTS5 insert of the same rows.
if(TARGET mordane AND TARGET lumaris)
  add_executable(rebuild_bench ${CMAKE_CURRENT_LIST_DIR}/rebuild_bench.cpp)
  target_link_libraries(rebuild_bench PRIVATE app_memory benchmark::benchmark fmt::fmt)
  target_compile_definitions(rebuild_bench PRIVATE MORDANE_BINARY="$<TARGET_FILE:mordane>"
                                                   LUMARIS_BINARY="$<TARGET_FILE:lumaris>")
  add_dependencies(rebuild_bench mordane lumaris)
endif()
