# Checks the consumer project against the package installed from
# TOVIK_BINARY_DIR (already built) into a scratch prefix: builds and runs the
# program and compiles each public header on its own. Then takes
# TOVIK_SOURCE_DIR in through add_subdirectory and builds only the program's
# object: that checks the tree configures from another project and hands on
# its usage requirements without building the libraries a second time. Run
# with cmake -P.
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
# The front door and zarnel's headers ship; no header of the library's rooms.
file(GLOB_RECURSE internal_headers ${WORK_DIR}/prefix/include/tovik/src/*)
if(internal_headers)
  message(FATAL_ERROR "the install ships internal headers: ${internal_headers}")
endif()
run("configuring against the package" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/installed
  -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=Release)
run("building against the package" ${CMAKE_COMMAND} --build ${WORK_DIR}/installed)
run("running the consumer built against the package" ${WORK_DIR}/installed/consumer)

# The source tree.
run("configuring with add_subdirectory" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/subdirectory
  -G ${GENERATOR} -DTOVIK_SOURCE_DIR=${TOVIK_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release)
run("building the program's object with add_subdirectory" ${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory
  --target consumer_object)
