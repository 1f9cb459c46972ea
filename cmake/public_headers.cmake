# The headers a user includes, and the install-time copy of them with every
# header of this tree they include. The closure is found when installing, by
# following quoted includes; it must stay inside the front door (tovik/*.h)
# and zarnel's headers, so an install that would ship a header of the format
# library's rooms (tovik/src/...) fails instead.
#
# Included by the install script (install(CODE) in install.cmake) with
# TOVIK_SOURCE_DIR and TOVIK_INCLUDE_DESTINATION set. The install script
# runs under the old default policies, so this file brings its own.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

set(TOVIK_PUBLIC_HEADERS
  tovik/export.h
  tovik/file.h
  tovik/metadata.h
  tovik/options.h
  tovik/ordering.h
  tovik/ranged.h
  tovik/reader.h
  tovik/rewrite.h
  tovik/statistics.h
  tovik/status.h
  tovik/writer.h
  zarnel/cpu.h
  zarnel/hash.h
  zarnel/kernel_table.h
  zarnel/string_builder.h
  zarnel/tables.h
  zarnel/vector.h)

# Every header reachable from `roots` (paths relative to `source_dir`)
# through quoted includes, which in this tree always name a path from the
# top. Angle-bracket includes are the system's and the dependencies'.
function(tovik_header_closure out source_dir)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen)
      continue()
    endif()
    if(NOT EXISTS ${source_dir}/${header})
      message(FATAL_ERROR "public header closure: ${header} not found under ${source_dir}")
    endif()
    list(APPEND seen ${header})
    file(STRINGS ${source_dir}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# file(INSTALL) adds DESTDIR and records each file in the install manifest.
function(tovik_install_public_headers source_dir destination)
  tovik_header_closure(closure ${source_dir} ${TOVIK_PUBLIC_HEADERS})
  foreach(header IN LISTS closure)
    if(header MATCHES "^tovik/src/")
      message(FATAL_ERROR "the public headers reach ${header}, a header of the library's rooms")
    endif()
  endforeach()
  foreach(header IN LISTS closure)
    cmake_path(GET header PARENT_PATH dir)
    file(INSTALL ${source_dir}/${header} DESTINATION ${destination}/${dir})
  endforeach()
endfunction()

if(DEFINED TOVIK_INCLUDE_DESTINATION)
  tovik_install_public_headers(${TOVIK_SOURCE_DIR} ${TOVIK_INCLUDE_DESTINATION})
endif()

cmake_policy(POP)
