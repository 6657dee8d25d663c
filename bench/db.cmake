# Database layer: connection open time, and object saves and updates beside
# a bare SQLCipher loop running the same statements with the same settings.
add_executable(bench_db ${CMAKE_CURRENT_LIST_DIR}/bench_db.cpp)
target_link_libraries(bench_db PRIVATE foundation benchmark::benchmark)
