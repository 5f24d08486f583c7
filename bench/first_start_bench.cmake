# The app's first starts over 1,000 meetings without memory pages: peak resident memory and
# threads, encodes and consolidation runs per start, with the processing and engine stand-ins.
if(TARGET quorvane AND TARGET mordane AND TARGET lumaris)
  add_executable(first_start_bench ${CMAKE_CURRENT_LIST_DIR}/first_start_bench.cpp)
  target_link_libraries(first_start_bench PRIVATE app_memory app_storage fmt::fmt)
  target_compile_definitions(first_start_bench PRIVATE QUORVANE_BINARY="$<TARGET_FILE:quorvane>"
                                                       MORDANE_BINARY="$<TARGET_FILE:mordane>"
                                                       LUMARIS_BINARY="$<TARGET_FILE:lumaris>")
  add_dependencies(first_start_bench quorvane mordane lumaris)
endif()
