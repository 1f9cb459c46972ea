# Checks that the README shows the C++ example as it is; then the consumer
# project against the package installed from TOVIK_BINARY_DIR (already
# built) into a scratch prefix: builds and runs both programs and compiles
# each public header on its own. Then takes TOVIK_SOURCE_DIR in through
# add_subdirectory and builds only the programs' object library: that checks
# the tree configures from another project and hands on its usage
# requirements without building the libraries a second time; and from the
# recorded compile commands, that the libraries are optimised when the
# project names no build type and that a project's own flags are kept. Run
# with cmake -P.
cmake_minimum_required(VERSION 3.25)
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
# check_levels(dir library consumer): each compile of the libraries' sources
# (consumer's: the project's own) must end at that -O level, the last -O on
# its command line being the one the compiler uses, or carry none at all
# when the word is "none".
function(check_levels dir library consumer)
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
    string(REGEX MATCHALL " -O[^ ]*" levels "${command}")
    set(level none)
    if(levels)
      list(GET levels -1 level)
      string(STRIP "${level}" level)
    endif()
    if(NOT level STREQUAL want)
      message(FATAL_ERROR "${file} is compiled at ${level} in ${dir}, where ${want} was asked for: ${command}")
    endif()
  endforeach()
  if(seen_library EQUAL 0 OR seen_consumer EQUAL 0)
    message(FATAL_ERROR "${dir}/compile_commands.json lists ${seen_library} library and ${seen_consumer} "
      "consumer compiles")
  endif()
endfunction()

# A project that names no build type still gets optimised libraries (this
# tree's Release flags), its own code compiled as it asked, unless it names
# a level in its base flags; one that names a build type keeps its flags for
# that type for the libraries too. The cases after the first configure again
# the one tree, the compiler found once.
run("configuring with add_subdirectory" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/subdirectory
  -G ${GENERATOR} -DTOVIK_SOURCE_DIR=${TOVIK_SOURCE_DIR} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
check_levels(${WORK_DIR}/subdirectory -O2 none)
set(flags_dir ${WORK_DIR}/subdirectory-flags)
# case: build type, CMAKE_CXX_FLAGS, CMAKE_CXX_FLAGS_<type>, then the levels
# the libraries and the project's own code must end at.
set(flag_cases
  "Debug" "" "" none none
  "RelWithDebInfo" "" "-Os -g" -Os -Os
  "Release" "" "-O3 -DNDEBUG" -O3 -O3
  "" "-O1" "" -O1 -O1
  "" "-g -Os" "" -Os -Os)
while(flag_cases)
  list(POP_FRONT flag_cases type base type_flags library consumer)
  set(type_flag)
  if(type_flags)
    string(TOUPPER "${type}" upper)
    set(type_flag "-DCMAKE_CXX_FLAGS_${upper}=${type_flags}")
  endif()
  run("configuring a '${type}' build with add_subdirectory and CMAKE_CXX_FLAGS '${base}'" ${CMAKE_COMMAND}
    -S ${consumer_dir} -B ${flags_dir} -G ${GENERATOR} -DTOVIK_SOURCE_DIR=${TOVIK_SOURCE_DIR}
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "-DCMAKE_BUILD_TYPE=${type}" "-DCMAKE_CXX_FLAGS=${base}" ${type_flag})
  check_levels(${flags_dir} ${library} ${consumer})
endwhile()
run("building the programs' objects with add_subdirectory" ${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory
  --target consumer_object)
