# The Python extension module tovik.tovik_native and the stand-in zarnel
# packages it plugs into, laid out as one importable tree:
#   <build>/python/tovik/tovik_native.cpython-313-*.so
#   <build>/python/zarnel/vectors/vector.cpython-313-*.so
#   <build>/python/zarnel/morsels/morsel.cpython-313-*.so
# Without CPython 3.13 the C++ libraries still build; only this part is skipped.

# A sanitized extension would need the sanitizer runtime preloaded into an
# unsanitized interpreter: sanitized builds leave the module out.
if(TOVIK_SANITIZE)
  message(STATUS "Sanitized build: the Python extension module is not built")
  return()
endif()

find_package(Python3 3.13 EXACT QUIET COMPONENTS Interpreter Development.Module)
if(NOT Python3_FOUND)
  message(STATUS "CPython 3.13 not found: the Python extension module is not built (fine for a C++-only "
                 "build: the libraries, their tests and the C++ example need no Python)")
  return()
endif()

set(TOVIK_PYTHON_TREE ${PROJECT_BINARY_DIR}/python)

# The Python packages' plain files (source, then place in the tree), copied
# next to the extension modules.
set(python_package_files
  host/zarnel/__init__.py zarnel/__init__.py
  host/zarnel/vectors/__init__.py zarnel/vectors/__init__.py
  host/zarnel/morsels/__init__.py zarnel/morsels/__init__.py
  tovik/python/__init__.py tovik/__init__.py)
set(python_package_outputs)
while(python_package_files)
  list(POP_FRONT python_package_files source relative)
  set(out ${TOVIK_PYTHON_TREE}/${relative})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source})
  list(APPEND python_package_outputs ${out})
endwhile()
add_custom_target(python_packages ALL DEPENDS ${python_package_outputs})

# python_extension(target name package_dir SOURCES ... [VERSION_SCRIPT file])
# A module exports its init function, PyInit_<name>, and nothing else, or
# what its own version script lists: its link keeps every other name local,
# whatever visibility the code it links was compiled with.
function(python_extension target name package_dir)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "VERSION_SCRIPT" "SOURCES")
  Python3_add_library(${target} MODULE WITH_SOABI ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${TOVIK_PYTHON_TREE}/${package_dir}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  add_dependencies(${target} python_packages)
  # Importing a module runs its own code before anyone could ask whether the
  # processor has AVX2: that code is built for any x86-64 processor. It
  # converts arguments and results; the work is the libraries', which keep
  # their Haswell build.
  target_compile_options(${target} PRIVATE ${TOVIK_BASELINE_FLAGS})
  set(script ${arg_VERSION_SCRIPT})
  if(NOT script)
    set(script ${PROJECT_BINARY_DIR}/exports/${target}.map)
    file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global: PyInit_${name};\n  local: *;\n};\n")
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# The stand-in for the host's zarnel packages: not part of the system, only
# what the module plugs into.
python_extension(zarnel_vector_module vector zarnel/vectors
  SOURCES host/src/vector_module.cc host/src/vector_values.cc host/src/logical_registry.cc)
target_link_libraries(zarnel_vector_module PRIVATE zarnel)
python_extension(zarnel_morsel_module morsel zarnel/morsels SOURCES host/src/morsel_module.cc)
target_link_libraries(zarnel_morsel_module PRIVATE zarnel)

# The module's glue, shared by the extension and its test probe.
file(GLOB TOVIK_NATIVE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tovik/src/tovik_native/*.cc)
list(FILTER TOVIK_NATIVE_SOURCES EXCLUDE REGEX "/module\\.cc$")
add_library(tovik_native_glue OBJECT ${TOVIK_NATIVE_SOURCES})
target_link_libraries(tovik_native_glue PUBLIC tovik zarnel Python3::Module)
set_target_properties(tovik_native_glue PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(tovik_native_glue PRIVATE ${TOVIK_BASELINE_FLAGS})

# Beside its init function, the module exports the door for the host's other
# native modules (tovik_native.map). Whole archives: the door is exported
# whether or not the module itself calls it.
python_extension(tovik_native tovik_native tovik SOURCES tovik/src/tovik_native/module.cc
  VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/tovik_native.map)
target_link_libraries(tovik_native PRIVATE tovik_native_glue
  -Wl,--whole-archive tovik zarnel -Wl,--no-whole-archive
  PkgConfig::TOVIK_ZSTD PkgConfig::TOVIK_LZ4 PkgConfig::TOVIK_XXHASH Threads::Threads)

# Test-only: drives the capsule functions and the status check natively.
python_extension(tovik_native_probe _tovik_native_probe . SOURCES tests/python/native_probe.cc)
target_link_libraries(tovik_native_probe PRIVATE tovik_native_glue tovik zarnel)
# Test code, optimised lightly as the unit tests are.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  target_compile_options(tovik_native_probe PRIVATE -O1)
endif()
# With the test helpers built, the probe also hands out version-2 files for
# the migration tests.
if(TARGET test_support)
  target_link_libraries(tovik_native_probe PRIVATE test_support)
  target_compile_definitions(tovik_native_probe PRIVATE TOVIK_PROBE_VERSION_TWO)
endif()

# The Python tests run against the tree laid out above.
file(GLOB python_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/python/test_*.py)
foreach(test ${python_tests})
  get_filename_component(test_name ${test} NAME_WE)
  add_test(NAME python.${test_name}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${test_name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/python)
  set_tests_properties(python.${test_name} PROPERTIES
    ENVIRONMENT "PYTHONPATH=${TOVIK_PYTHON_TREE};TOVIK_PYTHON_TREE=${TOVIK_PYTHON_TREE}"
    TIMEOUT 300)
endforeach()

# What each extension module exports: the Python module its init function
# and the door, the others their init function alone.
add_test(NAME python.module_exports
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/python/exports_check.py ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:tovik> $<TARGET_FILE:zarnel> $<TARGET_FILE:tovik_native>
          $<TARGET_FILE:zarnel_vector_module> $<TARGET_FILE:zarnel_morsel_module> $<TARGET_FILE:tovik_native_probe>)
set_tests_properties(python.module_exports PROPERTIES ENVIRONMENT "CMAKE_COMMAND=${CMAKE_COMMAND}")

# `pip install .` into a fresh virtual environment, with no package index;
# the wheel is built from this tree, whose modules are already built.
add_test(NAME python.pip_install
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/python/install_check.py
          ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/pip-install ${PROJECT_BINARY_DIR})
set_tests_properties(python.pip_install PROPERTIES TIMEOUT 1800 RUN_SERIAL ON)
