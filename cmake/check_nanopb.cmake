# Regenerates the nanopb code into SCRATCH_DIR and fails when any file
# differs from the committed copy in CHECKED_DIR.
file(REMOVE_RECURSE ${SCRATCH_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -DGENERATOR=${GENERATOR} -DPROTO_DIR=${PROTO_DIR} -DOUT_DIR=${SCRATCH_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/generate_nanopb.cmake
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "regeneration failed")
endif()
foreach(file google/protobuf/timestamp.pb.h google/protobuf/timestamp.pb.c
             zentha_schema/v1/wire/header.pb.h zentha_schema/v1/wire/header.pb.c)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SCRATCH_DIR}/${file} ${CHECKED_DIR}/${file}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "generated_nanopb/${file} is stale: run 'cmake --build <dir> --target regenerate_nanopb'")
  endif()
  message(STATUS "${file} is current")
endforeach()
