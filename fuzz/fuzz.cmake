# Fuzz targets: each fuzz/<name>_fuzz.cc is one target. Three builds use them:
#   TOVIK_FUZZ           one libFuzzer executable per target, fuzz_<name>, and
#                        make_corpus, which writes the seed corpora (clang)
#   the sanitizer test build
#                        fuzz_replay, every target in one executable, run by
#                        ctest over fuzz/corpus and fuzz/regressions
#   TOVIK_FUZZ_COVERAGE  fuzz_replay with source coverage (clang)

file(GLOB TOVIK_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cc)
set(TOVIK_FUZZ_SUPPORT_SOURCES ${PROJECT_SOURCE_DIR}/fuzz/fuzz_target.cc ${PROJECT_SOURCE_DIR}/tests/support/reseal.cc)

if(TOVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVIK_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  foreach(src ${TOVIK_FUZZ_TARGET_SOURCES})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    add_executable(fuzz_${name} ${src} ${TOVIK_FUZZ_SUPPORT_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/libfuzzer_main.cc)
    target_link_libraries(fuzz_${name} PRIVATE tovik zarnel)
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

if((TOVIK_TESTS AND TOVIK_SANITIZE) OR TOVIK_FUZZ_COVERAGE)
  add_executable(fuzz_replay ${TOVIK_FUZZ_TARGET_SOURCES} ${TOVIK_FUZZ_SUPPORT_SOURCES}
                             ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
  target_link_libraries(fuzz_replay PRIVATE tovik zarnel)
  target_compile_definitions(fuzz_replay PRIVATE TOVIK_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")
  if(TOVIK_TESTS)
    foreach(src ${TOVIK_FUZZ_TARGET_SOURCES})
      get_filename_component(stem ${src} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" name ${stem})
      add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay ${name})
      set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
    endforeach()
  endif()
endif()
