# libsodium for the client library's HMAC-SHA256: the static archive for the
# machine being built for, linked into the library and hidden there.
# Makes the imported target quorvane::sodium, or stops the configuration
# naming the Debian package to install. A packager who wants the launcher
# alone turns QUORVANE_CLIENT off and needs none of it.
#
# Debian installs a target's libraries in its multiarch directory,
# /usr/lib/<triplet> (libsodium-dev:arm64 puts libsodium.a in
# /usr/lib/aarch64-linux-gnu), which the host's compiler and Debian's cross
# compilers both search; the compiler itself says which triplet it builds
# for (-print-multiarch). The header is the same for every architecture
# (/usr/include/sodium.h). QUORVANE_SODIUM_LIBRARY and
# QUORVANE_SODIUM_INCLUDE_DIR name another copy.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
                OUTPUT_VARIABLE _quorvane_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE _quorvane_multiarch_rc)
if(NOT _quorvane_multiarch_rc EQUAL 0 OR _quorvane_multiarch STREQUAL "")
  set(_quorvane_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# A cross build looks in the target's own trees first: the cross toolchain
# files name the one tools/install-prerequisites.sh --cross unpacks
# Debian's libsodium-dev of the target into (include/, lib/).
if(CMAKE_CROSSCOMPILING)
  find_library(QUORVANE_SODIUM_LIBRARY NAMES libsodium.a ONLY_CMAKE_FIND_ROOT_PATH)
  find_path(QUORVANE_SODIUM_INCLUDE_DIR NAMES sodium.h ONLY_CMAKE_FIND_ROOT_PATH)
endif()
# Then the multiarch directory, outside any cross root path: that is
# where the target's -dev package puts it.
if(_quorvane_multiarch)
  find_library(QUORVANE_SODIUM_LIBRARY NAMES libsodium.a
               PATHS /usr/lib/${_quorvane_multiarch}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
# Not for a cross build: the host's own copy would be the wrong machine's.
if(NOT CMAKE_CROSSCOMPILING)
  find_library(QUORVANE_SODIUM_LIBRARY NAMES libsodium.a)
endif()
find_path(QUORVANE_SODIUM_INCLUDE_DIR NAMES sodium.h
          PATHS /usr/include/${_quorvane_multiarch} /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(QUORVANE_SODIUM_INCLUDE_DIR NAMES sodium.h)

if(NOT QUORVANE_SODIUM_LIBRARY OR NOT QUORVANE_SODIUM_INCLUDE_DIR)
  if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND dpkg-architecture -t ${_quorvane_multiarch} -q DEB_HOST_ARCH
                    OUTPUT_VARIABLE _quorvane_debarch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(_quorvane_debarch STREQUAL "")
      set(_quorvane_package "libsodium-dev for ${_quorvane_multiarch}")
    else()
      set(_quorvane_package "libsodium-dev:${_quorvane_debarch}")
    endif()
  else()
    set(_quorvane_package libsodium-dev)
  endif()
  message(FATAL_ERROR
    "The client library needs libsodium's static archive (libsodium.a) and header (sodium.h) "
    "for ${_quorvane_multiarch}, and they were not found (library: ${QUORVANE_SODIUM_LIBRARY}, "
    "header: ${QUORVANE_SODIUM_INCLUDE_DIR}). Install the Debian package ${_quorvane_package} "
    "(tools/install-prerequisites.sh does; with --cross, for the cross targets), or configure with -DQUORVANE_CLIENT=OFF to build "
    "the launcher alone.")
endif()
message(STATUS "libsodium for ${_quorvane_multiarch}: ${QUORVANE_SODIUM_LIBRARY}, "
               "${QUORVANE_SODIUM_INCLUDE_DIR}/sodium.h")

add_library(quorvane::sodium STATIC IMPORTED)
set_target_properties(quorvane::sodium PROPERTIES IMPORTED_LOCATION ${QUORVANE_SODIUM_LIBRARY})
# A directory the compiler searches anyway (/usr/include) is not given
# again: -isystem /usr/include would reorder the C++ library's own
# #include_next chain.
if(NOT QUORVANE_SODIUM_INCLUDE_DIR IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  set_target_properties(quorvane::sodium PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${QUORVANE_SODIUM_INCLUDE_DIR})
endif()
