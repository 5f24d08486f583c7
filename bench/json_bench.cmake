find_package(nlohmann_json 3 REQUIRED)
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(json_bench PRIVATE app_types common::json benchmark::benchmark nlohmann_json::nlohmann_json)
