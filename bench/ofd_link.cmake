# The operator link: header codec, frame building and a whole exchange with
# the fake operator server on loopback.
add_executable(bench_ofd_link ${CMAKE_CURRENT_LIST_DIR}/bench_ofd_link.cpp)
target_link_libraries(bench_ofd_link PRIVATE ofd_sim engine benchmark::benchmark)
