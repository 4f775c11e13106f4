# The device schemas: protoc turns src/proto/schema/*.proto into C++ in the build tree (included as
# "generated/<schema>.pb.h") and into a descriptor set that the cross-check test hands to Python.
find_package(Protobuf REQUIRED)

set(QZ_PROTO_SCHEMA_DIR ${PROJECT_SOURCE_DIR}/src/proto/schema)
set(QZ_PROTO_GEN_ROOT ${CMAKE_BINARY_DIR}/gen)
set(QZ_PROTO_GEN_DIR ${QZ_PROTO_GEN_ROOT}/generated)
set(QZ_PROTO_DESCRIPTOR_SET ${QZ_PROTO_GEN_ROOT}/qz_schemas.desc)
set(QZ_PROTO_NAMES qz_options uvo_proto vorak_proto)

set(_qz_proto_files)
set(_qz_proto_outputs)
foreach(name IN LISTS QZ_PROTO_NAMES)
  list(APPEND _qz_proto_files ${QZ_PROTO_SCHEMA_DIR}/${name}.proto)
  list(APPEND _qz_proto_outputs ${QZ_PROTO_GEN_DIR}/${name}.pb.cc ${QZ_PROTO_GEN_DIR}/${name}.pb.h)
endforeach()

add_custom_command(
  OUTPUT ${_qz_proto_outputs} ${QZ_PROTO_DESCRIPTOR_SET}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QZ_PROTO_GEN_DIR}
  COMMAND protobuf::protoc -I ${QZ_PROTO_SCHEMA_DIR} --cpp_out=${QZ_PROTO_GEN_DIR}
          --include_imports --descriptor_set_out=${QZ_PROTO_DESCRIPTOR_SET} ${_qz_proto_files}
  DEPENDS ${_qz_proto_files} protobuf::protoc
  COMMENT "protoc: device schemas"
  VERBATIM)

set(_qz_proto_sources ${_qz_proto_outputs})
list(FILTER _qz_proto_sources INCLUDE REGEX "\\.cc$")
add_library(qz_proto_gen STATIC ${_qz_proto_sources})
target_include_directories(qz_proto_gen SYSTEM PUBLIC ${QZ_PROTO_GEN_ROOT})
target_link_libraries(qz_proto_gen PUBLIC protobuf::libprotobuf)
target_compile_options(qz_proto_gen PRIVATE -w)

# The codec without the rest of the library, for the fuzzers and benchmarks that only decode.
file(GLOB QZ_PROTO_CODEC_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/proto/codec/*.cpp)
# The codec writes its JSON strings and debug literals with the shared writers.
list(APPEND QZ_PROTO_CODEC_SOURCES ${PROJECT_SOURCE_DIR}/src/utils/json_text.cpp
     ${PROJECT_SOURCE_DIR}/src/utils/debug_text.cpp)
