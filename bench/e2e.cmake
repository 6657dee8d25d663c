# End to end under load: the service binary driven over HTTP on loopback,
# with the fake operator in process, beside the floor of the same work done
# with bare SQLCipher and a bare TCP exchange. It starts build/brevanto as a
# child, the way the API tests do, so it reuses their process, HTTP and
# journal helpers (none needs GoogleTest). A measurement, not a test: CTest
# never runs it.
add_executable(bench_e2e
  ${CMAKE_CURRENT_LIST_DIR}/bench_e2e.cpp
  ${PROJECT_SOURCE_DIR}/tests/api/service_process.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/journal_rows.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/raw_http_client.cpp)
target_include_directories(bench_e2e PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_e2e PRIVATE ofd_sim engine foundation PkgConfig::SQLCIPHER
  nlohmann_json::nlohmann_json Boost::boost Threads::Threads)
target_compile_definitions(bench_e2e PRIVATE BREVANTO_BINARY="$<TARGET_FILE:brevanto>")
add_dependencies(bench_e2e brevanto)
