# The ELF packaging-metadata note (section .note.package, owner FDO): crash
# tools such as systemd-coredump read it to tell which package and version a
# crashing binary came from. It holds only the project's name and version
# and the target, never a date or a path, so the build stays reproducible.
#
# Sets QUORVANE_PACKAGE_NOTE_LINK, the link option that adds it (empty when
# the option is off or the linker does not take --package-metadata).

include(CheckLinkerFlag)

set(QUORVANE_PACKAGE_NOTE_LINK)
if(NOT QUORVANE_PACKAGE_NOTE)
  return()
endif()

set(QUORVANE_PACKAGE_NOTE_JSON
    "{\"type\":\"tarball\",\"name\":\"${PROJECT_NAME}\",\"version\":\"${PROJECT_VERSION}\",\"architecture\":\"${QUORVANE_ARCH}\"}")
# -Xlinker hands the JSON to the linker as one argument; -Wl, and CMake's
# LINKER: prefix would split it at its commas. SHELL: keeps the pair
# together, since CMake removes repeated link options (a second -Xlinker).
set(_note_option "SHELL:-Xlinker '--package-metadata=${QUORVANE_PACKAGE_NOTE_JSON}'")
# GNU ld 2.39 and later, and lld 15 and later, take the option.
check_linker_flag(CXX "SHELL:-Xlinker --fatal-warnings;${_note_option}" QUORVANE_PACKAGE_NOTE_OK)
if(QUORVANE_PACKAGE_NOTE_OK)
  set(QUORVANE_PACKAGE_NOTE_LINK "${_note_option}")
else()
  message(WARNING "Package note: the linker for ${QUORVANE_ARCH} does not take "
                  "--package-metadata; the launcher is built without its .note.package note")
endif()
