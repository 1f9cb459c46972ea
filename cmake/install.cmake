# Installs the static libraries, the public headers and a CMake package:
# find_package(tovik) gives tovik::tovik, which brings zarnel, zstd, lz4,
# xxhash and the thread library with it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tovik)

install(TARGETS tovik zarnel EXPORT tovikTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The public headers (the front door tovik/*.h and zarnel's), keeping their
# paths under the include directory ("tovik/reader.h", "zarnel/vector.h"),
# the paths they include each other by. No header of tovik/src ships.
install(CODE "
  set(TOVIK_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(TOVIK_INCLUDE_DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/public_headers.cmake\")")

install(EXPORT tovikTargets NAMESPACE tovik:: DESTINATION ${TOVIK_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tovikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tovikConfig.cmake
  INSTALL_DESTINATION ${TOVIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tovikConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/tovikConfig.cmake
  ${PROJECT_BINARY_DIR}/tovikConfigVersion.cmake
  DESTINATION ${TOVIK_CMAKE_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/dependencies.cmake
  DESTINATION ${TOVIK_CMAKE_DIR} RENAME tovikDependencies.cmake)
