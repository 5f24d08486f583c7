# The same-level all-pairs scan of theme de-duplication over the 12,500 level-1 nodes of a
# 100k-sentence tree, against FAISS IndexFlatIP::range_search at 0.92 over the same vectors in
# the same process. FAISS is a peer of this benchmark only.
find_package(faiss CONFIG QUIET)
find_package(OpenMP QUIET)
if(faiss_FOUND AND OpenMP_CXX_FOUND)
  add_executable(dedup_bench ${CMAKE_CURRENT_LIST_DIR}/dedup_bench.cpp)
  target_link_libraries(dedup_bench PRIVATE app_memory faiss OpenMP::OpenMP_CXX fmt::fmt)
else()
  message(STATUS "dedup_bench: FAISS or OpenMP not found (tools/install-deps installs them); skipped")
endif()
