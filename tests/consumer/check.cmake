# Checks that the README shows the C++ example as it is; then the consumer
# project against the package installed from TOVIK_BINARY_DIR (already
# built) into a scratch prefix: builds and runs both programs and compiles
# each public header on its own. Then takes TOVIK_SOURCE_DIR in through
# add_subdirectory and builds only the programs' object library: that checks
# the tree configures from another project and hands on its usage
# requirements without building the libraries a second time; and from the
# recorded compile commands, that the libraries are optimised when the
# project names no build type. Run with cmake -P.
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

# The source tree, with the flags of every compile recorded.
# check_optimisation(dir library consumer): each compile of the libraries'
# sources (consumer's: the project's own) must carry an -O level of 2 or
# more when the word is "optimised", and none when it is "plain".
function(check_optimisation dir library consumer)
  file(READ ${dir}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  set(seen_library 0)
  set(seen_consumer 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(JSON command GET "${commands}" ${i} command)
    string(FIND "${file}" "${TOVIK_SOURCE_DIR}/zarnel/" in_zarnel)
    string(FIND "${file}" "${TOVIK_SOURCE_DIR}/tovik/src/" in_tovik)
    string(FIND "${file}" "${consumer_dir}/" in_consumer)
    if(in_zarnel EQUAL 0 OR in_tovik EQUAL 0)
      set(want ${library})
      math(EXPR seen_library "${seen_library} + 1")
    elseif(in_consumer EQUAL 0)
      set(want ${consumer})
      math(EXPR seen_consumer "${seen_consumer} + 1")
    else()
      continue()
    endif()
    if(want STREQUAL "optimised" AND NOT command MATCHES " -O[23s]( |$)")
      message(FATAL_ERROR "${file} is compiled without optimisation in ${dir}: ${command}")
    elseif(want STREQUAL "plain" AND command MATCHES " -O[1-3s]( |$)")
      message(FATAL_ERROR "${file} is compiled optimised in ${dir}, where the project chose otherwise: ${command}")
    endif()
  endforeach()
  if(seen_library EQUAL 0 OR seen_consumer EQUAL 0)
    message(FATAL_ERROR "${dir}/compile_commands.json lists ${seen_library} library and ${seen_consumer} "
      "consumer compiles")
  endif()
endfunction()

# A project that names no build type still gets optimised libraries, its
# own code compiled as it asked; one that names a build type keeps it for
# the libraries too.
run("configuring with add_subdirectory" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/subdirectory
  -G ${GENERATOR} -DTOVIK_SOURCE_DIR=${TOVIK_SOURCE_DIR} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
check_optimisation(${WORK_DIR}/subdirectory optimised plain)
run("configuring a Debug build with add_subdirectory" ${CMAKE_COMMAND} -S ${consumer_dir}
  -B ${WORK_DIR}/subdirectory-debug -G ${GENERATOR} -DTOVIK_SOURCE_DIR=${TOVIK_SOURCE_DIR}
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
check_optimisation(${WORK_DIR}/subdirectory-debug plain plain)
run("building the programs' objects with add_subdirectory" ${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory
  --target consumer_object)
