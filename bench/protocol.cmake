# Codec benchmark: our protocol messages against Google's libprotobuf on an
# equivalent .proto. libprotobuf is a dependency of this benchmark only.
find_package(Protobuf REQUIRED)
protobuf_generate_cpp(BENCH_PROTO_SRCS BENCH_PROTO_HDRS ${CMAKE_CURRENT_LIST_DIR}/bench_receipt.proto)
# Generated code is not ours to keep warning-free.
set_source_files_properties(${BENCH_PROTO_SRCS} PROPERTIES COMPILE_OPTIONS "-w")
add_executable(bench_protocol ${CMAKE_CURRENT_LIST_DIR}/bench_protocol.cpp ${BENCH_PROTO_SRCS})
target_include_directories(bench_protocol PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(bench_protocol PRIVATE protocol foundation protobuf::libprotobuf benchmark::benchmark)
