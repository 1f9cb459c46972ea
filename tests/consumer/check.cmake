# Builds and runs the consumer project twice: against the package installed
# from TOVIK_BINARY_DIR into a scratch prefix, and with TOVIK_SOURCE_DIR
# taken in through add_subdirectory. Run with cmake -P.
foreach(var TOVIK_SOURCE_DIR TOVIK_BINARY_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check.cmake needs -D${var}=...")
  endif()
endforeach()
set(consumer_dir ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
endfunction()

# The installed package.
run("installing tovik" ${CMAKE_COMMAND} --install ${TOVIK_BINARY_DIR} --prefix ${WORK_DIR}/prefix)
run("configuring against the package" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/installed
  -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=Release)
run("building against the package" ${CMAKE_COMMAND} --build ${WORK_DIR}/installed)
run("running the consumer built against the package" ${WORK_DIR}/installed/consumer)

# The source tree. A debug build without optimisation: this checks that the
# tree builds and links from another project, not how fast it runs.
run("configuring with add_subdirectory" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/subdirectory
  -G ${GENERATOR} -DTOVIK_SOURCE_DIR=${TOVIK_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0)
run("building with add_subdirectory" ${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory)
run("running the consumer built with add_subdirectory" ${WORK_DIR}/subdirectory/consumer)
