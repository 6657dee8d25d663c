# The register's checks of a receipt (amounts, payments, moved counters).
add_executable(bench_receipt_checks ${CMAKE_CURRENT_LIST_DIR}/bench_receipt_checks.cpp)
# The exchange state is built with its leading members only.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/bench_receipt_checks.cpp PROPERTIES COMPILE_OPTIONS
                            "-Wno-missing-field-initializers")
target_link_libraries(bench_receipt_checks PRIVATE engine benchmark::benchmark)
