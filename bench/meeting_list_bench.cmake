# Listing and reading the front matter of 10,000 generated meeting folders, against a plain read
# of the same meta.md files (in-process and with cat); list_meetings against cat of meta.md and
# summary.md.
add_executable(meeting_list_bench ${CMAKE_CURRENT_LIST_DIR}/meeting_list_bench.cpp)
target_link_libraries(meeting_list_bench PRIVATE app_commands app_storage app_types benchmark::benchmark fmt::fmt)
