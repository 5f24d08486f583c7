# Find-and-replace's matcher on the hostile case (a 2 MiB text and a phrase of 4,096 characters
# that nearly matches everywhere), against a plain linear search (std::boyer_moore_horspool_searcher
# over the same lower-case ASCII text) in the same run.
add_executable(replace_bench ${CMAKE_CURRENT_LIST_DIR}/replace_bench.cpp)
target_link_libraries(replace_bench PRIVATE app_commands fmt::fmt)
