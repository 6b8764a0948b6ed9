# Runs an example program in a fresh directory DIR, after
# `RECFILE create people.dat DESCRIPTION` when RECFILE is given, and fails
# unless it exits 0 with standard output equal to the file EXPECTED.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
if(RECFILE)
  execute_process(COMMAND ${RECFILE} create people.dat ${DESCRIPTION}
    WORKING_DIRECTORY ${DIR} RESULT_VARIABLE created)
  if(NOT created EQUAL 0)
    message(FATAL_ERROR "recfile create answered ${created}")
  endif()
endif()
execute_process(COMMAND ${PROGRAM} WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE output)
file(READ ${EXPECTED} expected)
if(NOT result EQUAL 0 OR NOT output STREQUAL expected)
  message(FATAL_ERROR "exit ${result}, output:\n${output}\nexpected:\n${expected}")
endif()
