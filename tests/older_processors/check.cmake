# Runs PROGRAM (check.c, linked with both libraries whole) under user-mode
# emulation of older processors, one without AVX and one with AVX but not
# AVX2, and of Haswell: every start-up routine of the libraries and the
# processor check must run there. Without WEXLORN_FAIL_IF_NOT_AVX2 the
# program prints the answer and exits normally; with it, a processor without
# AVX2 ends the program with the check's message and an abort. Run with
# cmake -P, -DPROGRAM=... -DQEMU=<qemu-x86_64>.
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM QEMU)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check.cmake needs -D${var}=...")
  endif()
endforeach()

if(NOT QEMU)
  message(FATAL_ERROR "qemu-x86_64 not found: install Debian's qemu-user (./dev setup does)")
endif()

set(message "WEXLORN_FAIL_IF_NOT_AVX2 is set but this CPU does not support AVX2 (build targets AVX2). This wheel requires an AVX2-capable x86-64 CPU (Haswell/2013 or later).\n")
set(failures "")

# run(cpu variable out_rc out_stdout out_stderr): the program under the
# emulated processor, with the variable set to `variable` (unset when empty).
# The emulator's own words (its warnings about the processor model, its
# report of the expected abort) are left out of what it printed.
function(run cpu variable out_rc out_stdout out_stderr)
  if(variable STREQUAL "")
    set(env -u WEXLORN_FAIL_IF_NOT_AVX2)
  else()
    set(env WEXLORN_FAIL_IF_NOT_AVX2=${variable})
  endif()
  # Each step replaces itself with the next, so the program's end is the
  # result seen here; and no core file of the expected abort is left behind.
  execute_process(COMMAND env ${env} sh -c "ulimit -c 0 && exec \"$@\"" sh ${QEMU} -cpu ${cpu} ${PROGRAM}
    RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr TIMEOUT 120)
  string(REGEX REPLACE "qemu-x86_64: warning: [^\n]*\n" "" stderr "${stderr}")
  string(REPLACE "qemu: uncaught target signal 6 (Aborted) - core dumped\n" "" stderr "${stderr}")
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_stdout} "${stdout}" PARENT_SCOPE)
  set(${out_stderr} "${stderr}" PARENT_SCOPE)
endfunction()

# cpu, what it is, its answer
set(processors
  "qemu64" "a processor without AVX" 0
  "SandyBridge" "a processor with AVX but not AVX2" 0
  "Haswell" "a processor with AVX2" 1)
while(processors)
  list(POP_FRONT processors cpu what avx2)
  run(${cpu} "" rc stdout stderr)
  if(NOT rc STREQUAL "0" OR NOT stdout STREQUAL "avx2=${avx2}\n" OR NOT stderr STREQUAL "")
    string(APPEND failures "${what} (${cpu}), no variable: exit '${rc}', printed '${stdout}' and '${stderr}', "
      "expected exit 0 and 'avx2=${avx2}'\n")
  endif()
  run(${cpu} "1" rc stdout stderr)
  if(avx2)
    set(expected_rc "0")
    set(expected_stdout "avx2=1\n")
    set(expected_stderr "")
  else()
    set(expected_rc "Subprocess aborted")
    set(expected_stdout "")
    set(expected_stderr "${message}")
  endif()
  if(NOT rc STREQUAL expected_rc OR NOT stdout STREQUAL expected_stdout OR NOT stderr STREQUAL expected_stderr)
    string(APPEND failures "${what} (${cpu}), WEXLORN_FAIL_IF_NOT_AVX2=1: exit '${rc}', printed '${stdout}' and "
      "'${stderr}', expected exit '${expected_rc}', '${expected_stdout}' and '${expected_stderr}'\n")
  endif()
endwhile()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
