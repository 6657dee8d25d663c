# Decoding a 16 MiB hostile operator answer within the link's budget: time
# and peak memory.
add_executable(bench_answer_budget ${CMAKE_CURRENT_LIST_DIR}/bench_answer_budget.cpp)
target_link_libraries(bench_answer_budget PRIVATE protocol foundation benchmark::benchmark)
