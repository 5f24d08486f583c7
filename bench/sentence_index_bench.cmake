# The sentence index: the exact similarity scan over 1M sentences loaded from brain.db against
# FAISS's IndexFlatIP, and the FTS5 insert path against a bare loop of its two statements.
# FAISS is a peer of this benchmark only.
find_package(faiss CONFIG QUIET)
find_package(OpenMP QUIET)
if(faiss_FOUND AND OpenMP_CXX_FOUND)
  add_executable(sentence_index_bench ${CMAKE_CURRENT_LIST_DIR}/sentence_index_bench.cpp)
  target_link_libraries(sentence_index_bench PRIVATE app_memory faiss OpenMP::OpenMP_CXX benchmark::benchmark fmt::fmt)
else()
  message(STATUS "sentence_index_bench: FAISS or OpenMP not found (tools/install-deps installs them); skipped")
endif()
