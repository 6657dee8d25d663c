# The main-thread hand-off: the round trip of one call handed over from a
# worker; log lines written on the calling thread (and, to compare, through
# a queue to one writer thread).
add_executable(bench_handoff ${CMAKE_CURRENT_LIST_DIR}/bench_handoff.cpp)
target_link_libraries(bench_handoff PRIVATE foundation benchmark::benchmark)
