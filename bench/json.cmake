# The JSON writer and reader beside nlohmann's dump and parse.
add_executable(bench_json ${CMAKE_CURRENT_LIST_DIR}/bench_json.cpp)
target_link_libraries(bench_json PRIVATE foundation benchmark::benchmark)
