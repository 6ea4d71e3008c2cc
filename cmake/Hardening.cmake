# Hardening of the launcher for the target being built, as distributions
# apply it to their own tools. Every flag is probed with this target's
# compiler or linker; one that is not accepted is left out and said so in
# the configure output, never dropped silently.
#
# Sets QUORVANE_HARDEN_COMPILE, QUORVANE_HARDEN_LINK and QUORVANE_LINK_MODE
# (static PIE, plain static, or a dynamically linked PIE).

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

# quorvane_keep_supported(COMPILE|LINK <out-var> <purpose> <flag>...)
function(quorvane_keep_supported kind out purpose)
  set(kept)
  foreach(flag IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "QUORVANE_${kind}_OK${flag}" ok)
    if(kind STREQUAL "COMPILE")
      check_cxx_compiler_flag(${flag} ${ok})
    else()
      # ld only warns about some options it does not apply ("-z ... ignored");
      # with fatal warnings that is a failed probe.
      check_linker_flag(CXX "-Wl,--fatal-warnings;${flag}" ${ok})
    endif()
    if(${ok})
      list(APPEND kept ${flag})
    else()
      message(WARNING "${purpose}: ${flag} is not supported for ${QUORVANE_ARCH} and is left out")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Everywhere: stack protector and stack-clash probes; per target, control-
# flow protection (CET on x86-64, BTI and return-address signing on aarch64).
set(_harden_compile -fstack-protector-strong -fstack-clash-protection)
if(QUORVANE_ARCH STREQUAL "x86_64")
  list(APPEND _harden_compile -fcf-protection)
elseif(QUORVANE_ARCH STREQUAL "aarch64")
  list(APPEND _harden_compile -mbranch-protection=standard)
endif()
quorvane_keep_supported(COMPILE QUORVANE_HARDEN_COMPILE "Hardening" ${_harden_compile})
# _FORTIFY_SOURCE is a C library macro every glibc target knows; it needs
# optimisation, so it is left out of unoptimised builds.
list(APPEND QUORVANE_HARDEN_COMPILE $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)

# RELRO with immediate binding and a non-executable stack, everywhere.
quorvane_keep_supported(LINK QUORVANE_HARDEN_LINK "Hardening"
  -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

if(NOT QUORVANE_STATIC)
  set(QUORVANE_LINK_MODE -pie)
  return()
endif()
# A static PIE needs the C library's static-PIE start file (rcrt1.o).
# Debian ships it for x86-64 and aarch64, but not for armhf or s390x: there
# the launcher is a plain static executable, loaded at a fixed address.
check_linker_flag(CXX "-Wl,--fatal-warnings;-static-pie" QUORVANE_STATIC_PIE_OK)
if(QUORVANE_STATIC_PIE_OK)
  set(QUORVANE_LINK_MODE -static-pie)
  # Packed relative relocations: the binary relocates itself at every
  # start, and RELR makes that a fraction of the work. The static binary
  # carries its own relocation code, so no system loader needs to know the
  # format.
  quorvane_keep_supported(LINK _relr "Linking" -Wl,-z,pack-relative-relocs)
  list(APPEND QUORVANE_LINK_MODE ${_relr})
else()
  message(WARNING "Linking: -static-pie does not link for ${QUORVANE_ARCH} "
                  "(its C library has no rcrt1.o); the launcher is plain static, "
                  "not position-independent")
  set(QUORVANE_LINK_MODE -static -no-pie)
endif()
