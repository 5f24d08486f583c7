# One page changed and committed in an engram store of 10,000 pages through memory::git, against
# `git add -A && git commit` of the same change in the same run; list_engrams and lint over it.
add_executable(engram_commit_bench ${CMAKE_CURRENT_LIST_DIR}/engram_commit_bench.cpp)
target_link_libraries(engram_commit_bench PRIVATE app_memory common::proc benchmark::benchmark fmt::fmt)
