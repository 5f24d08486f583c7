find_package(nlohmann_json 3 REQUIRED)
# RapidJSON and simdjson are peers in the benchmark only; nothing of the project links them.
find_package(RapidJSON REQUIRED)
find_package(simdjson REQUIRED)
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_include_directories(json_bench PRIVATE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
target_link_libraries(json_bench PRIVATE app_types common::json benchmark::benchmark nlohmann_json::nlohmann_json
                                         simdjson::simdjson)
