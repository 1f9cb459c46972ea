# Fuzz targets: each fuzz/<name>_fuzz.cc is one target. Three builds use them:
#   TOVIK_FUZZ           one libFuzzer executable per target, fuzz_<name>, and
#                        make_corpus, which writes the seed corpora (clang)
#   the sanitizer test build
#                        fuzz_replay, every target in one executable, run by
#                        ctest over fuzz/corpus and fuzz/regressions; built
#                        with clang (as CI does), the libFuzzer executables
#                        and make_corpus too, from the same objects, so that
#                        a change that breaks ./dev fuzz fails the build.
#                        Only the TOVIK_FUZZ tree's libraries carry the
#                        coverage feedback that fuzzing needs.
#   TOVIK_FUZZ_COVERAGE  fuzz_replay with source coverage (clang)

file(GLOB TOVIK_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cc)

set(TOVIK_FUZZ_EXECUTABLES OFF)
if(TOVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVIK_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  set(TOVIK_FUZZ_EXECUTABLES ON)
elseif(TOVIK_TESTS AND TOVIK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TOVIK_FUZZ_EXECUTABLES ON)
endif()
set(TOVIK_FUZZ_REPLAY OFF)
if((TOVIK_TESTS AND TOVIK_SANITIZE) OR TOVIK_FUZZ_COVERAGE)
  set(TOVIK_FUZZ_REPLAY ON)
endif()
if(NOT TOVIK_FUZZ_EXECUTABLES AND NOT TOVIK_FUZZ_REPLAY)
  return()
endif()

# Each target and what they share compile once, for the replay and the
# libFuzzer executables alike.
add_library(fuzz_support OBJECT ${PROJECT_SOURCE_DIR}/fuzz/fuzz_target.cc ${PROJECT_SOURCE_DIR}/tests/support/reseal.cc)
target_link_libraries(fuzz_support PUBLIC tovik zarnel)
set(TOVIK_FUZZ_TARGET_NAMES)
foreach(src ${TOVIK_FUZZ_TARGET_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  list(APPEND TOVIK_FUZZ_TARGET_NAMES ${name})
  add_library(fuzz_target_${name} OBJECT ${src})
  target_link_libraries(fuzz_target_${name} PUBLIC fuzz_support)
endforeach()

if(TOVIK_FUZZ_EXECUTABLES)
  add_library(fuzz_libfuzzer_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/libfuzzer_main.cc)
  target_link_libraries(fuzz_libfuzzer_main PUBLIC fuzz_support)
  foreach(name ${TOVIK_FUZZ_TARGET_NAMES})
    add_executable(fuzz_${name})
    target_link_libraries(fuzz_${name} PRIVATE fuzz_libfuzzer_main fuzz_target_${name} fuzz_support tovik zarnel)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endforeach()

  find_package(GTest REQUIRED)
  if(NOT TARGET test_support)
    file(GLOB support_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cc)
    add_library(test_support STATIC ${support_sources})
    target_link_libraries(test_support PUBLIC tovik GTest::gtest)
  endif()
  add_executable(make_corpus ${PROJECT_SOURCE_DIR}/fuzz/make_corpus.cc)
  target_link_libraries(make_corpus PRIVATE test_support tovik zarnel)
endif()

if(TOVIK_FUZZ_REPLAY)
  add_executable(fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  foreach(name ${TOVIK_FUZZ_TARGET_NAMES})
    target_link_libraries(fuzz_replay PRIVATE fuzz_target_${name})
  endforeach()
  target_link_libraries(fuzz_replay PRIVATE fuzz_support tovik zarnel)
  target_compile_definitions(fuzz_replay PRIVATE TOVIK_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")
  if(TOVIK_TESTS)
    foreach(name ${TOVIK_FUZZ_TARGET_NAMES})
      add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay ${name})
      set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
    endforeach()
  endif()
endif()
