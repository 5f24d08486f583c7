# Whole-program timing of plenmark on a generated 20-page transcript, reported per page.
if(TARGET plenmark)
  add_executable(plenmark_bench ${CMAKE_CURRENT_LIST_DIR}/plenmark_bench.cpp)
  target_link_libraries(plenmark_bench PRIVATE benchmark::benchmark fmt::fmt common::proc)
  add_dependencies(plenmark_bench plenmark)
  target_compile_definitions(plenmark_bench PRIVATE PLENMARK_EXE="$<TARGET_FILE:plenmark>")
endif()
