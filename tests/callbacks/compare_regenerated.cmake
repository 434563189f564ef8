# Runs the generator into OUTPUT and fails unless it equals COMMITTED.
execute_process(COMMAND ${GENERATOR} ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator failed (${status})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${COMMITTED} ${OUTPUT} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is not what the reference model writes now (see ${OUTPUT}); "
                      "regenerate it with the golden_vectors_update target if the model changed on purpose")
endif()
message(STATUS "${COMMITTED} matches the reference model")
