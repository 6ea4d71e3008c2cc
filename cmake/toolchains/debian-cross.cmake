# Shared part of the toolchain files beside it: Debian's cross compiler for
# one target, the target's libraries from its cross packages, and qemu-user
# to run what the build makes. The including file sets
#   quorvane_cross_triple     GNU triple, e.g. aarch64-linux-gnu
#   quorvane_cross_processor  CMAKE_SYSTEM_PROCESSOR for the target
#   quorvane_cross_qemu       qemu-user's name for the machine, e.g. aarch64
#
# A missing cross compiler stops the configuration: falling back to the
# host compiler would build a binary for the wrong machine under the
# target's name.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${quorvane_cross_processor})

foreach(_lang_tool C:gcc CXX:g++)
  string(REPLACE ":" ";" _lang_tool ${_lang_tool})
  list(GET _lang_tool 0 _lang)
  list(GET _lang_tool 1 _tool)
  find_program(_quorvane_cross_${_lang} ${quorvane_cross_triple}-${_tool} NO_CACHE)
  if(NOT _quorvane_cross_${_lang})
    message(FATAL_ERROR
      "The cross compiler ${quorvane_cross_triple}-${_tool} was not found. "
      "Install the Debian package g++-${quorvane_cross_triple} "
      "(apt-get install g++-${quorvane_cross_triple}).")
  endif()
  set(CMAKE_${_lang}_COMPILER ${_quorvane_cross_${_lang}})
endforeach()

# Libraries and headers come only from the target's trees: the cross C
# library's, and Debian's libsodium-dev for the target, which
# tools/install-prerequisites.sh --cross unpacks into a tree laid out the
# same way (include/, lib/); programs run during the build (readelf, bash,
# python3) come from the host.
if(DEFINED ENV{QUORVANE_CROSS_SODIUM_ROOT})
  set(_quorvane_sodium_root $ENV{QUORVANE_CROSS_SODIUM_ROOT})
else()
  set(_quorvane_sodium_root /opt/quorvane-cross)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${quorvane_cross_triple} ${_quorvane_sodium_root}/${quorvane_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under qemu-user; -L lets it find the target's dynamic
# loader and libraries for the test programs that are not static. Without
# qemu the build still works, and tests/CMakeLists.txt says why no test runs.
find_program(_quorvane_qemu qemu-${quorvane_cross_qemu}-static NO_CACHE)
if(_quorvane_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_quorvane_qemu} -L /usr/${quorvane_cross_triple})
endif()
