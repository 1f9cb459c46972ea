# The pkg-config libraries tovik and zarnel link: zstd, lz4 and xxhash. The
# build and the installed package both include this file (after finding
# PkgConfig), so a user's find_package(tovik) finds what the build used. The
# prefixes keep these variables and imported targets apart from any a user
# defines under the plain names. A library that is missing is named, with its
# Debian package, in TOVIK_MISSING_DEPENDENCY.
set(TOVIK_MISSING_DEPENDENCY "")
foreach(dep IN ITEMS "TOVIK_ZSTD;libzstd" "TOVIK_LZ4;liblz4" "TOVIK_XXHASH;libxxhash")
  list(GET dep 0 prefix)
  list(GET dep 1 module)
  if(NOT TARGET PkgConfig::${prefix})
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
    if(NOT ${prefix}_FOUND)
      set(TOVIK_MISSING_DEPENDENCY "${module} (the Debian package ${module}-dev)")
      break()
    endif()
  endif()
endforeach()
