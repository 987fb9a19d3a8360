# Runs the nanopb generator over proto/ into OUT_DIR with default options.
# Usage: cmake -DGENERATOR=... -DPROTO_DIR=... -DOUT_DIR=... -P generate_nanopb.cmake
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(
  COMMAND ${GENERATOR} -q -D ${OUT_DIR} -I ${PROTO_DIR}
          google/protobuf/timestamp.proto zentha_schema/v1/wire/header.proto
  WORKING_DIRECTORY ${PROTO_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nanopb generator failed (${result})")
endif()
