# Checks that the README shows the C++ example as it is; then the consumer
# project against the package installed from TOVIK_BINARY_DIR (already
# built) into a scratch prefix: builds and runs both programs and compiles
# each public header on its own. Then takes TOVIK_SOURCE_DIR in through
# add_subdirectory and builds only the programs' object library: that checks
# the tree configures from another project and hands on its usage
# requirements without building the libraries a second time. Run with
# cmake -P.
foreach(var TOVIK_SOURCE_DIR TOVIK_BINARY_DIR WORK_DIR GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check.cmake needs -D${var}=...")
  endif()
endforeach()
set(consumer_dir ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK_DIR})

# The README shows readme_example.cc whole, as a code block indented by four
# spaces: the text shown is the program built and run below.
file(READ ${consumer_dir}/readme_example.cc example)
string(REGEX REPLACE "\n([^\n])" "\n    \\1" shown "    ${example}")
file(READ ${TOVIK_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n\n${shown}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show tests/consumer/readme_example.cc as it is: copy the file's text "
    "into the README's C++ example, every non-empty line indented by four spaces")
endif()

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
run("running the README's example built against the package" ${WORK_DIR}/installed/readme_example)

# The source tree.
run("configuring with add_subdirectory" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/subdirectory
  -G ${GENERATOR} -DTOVIK_SOURCE_DIR=${TOVIK_SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release)
run("building the programs' objects with add_subdirectory" ${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory
  --target consumer_object)
