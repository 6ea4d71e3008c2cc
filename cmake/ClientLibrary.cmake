# The application's client library, for a native shell in any language:
# include/quorvane/client.h over src/client, as
#   libquorvane_client.so.1  everything linked in (the C++ runtime, libgcc,
#                            libsodium) and hidden; only quorvane_* exported,
#                            versioned QUORVANE_CLIENT_1;
#   libquorvane_client.a     one relocatable object with the same contents
#                            and only quorvane_* global, for static links;
#   quorvane-client.pc       for pkg-config.
# Built with the launcher's warnings and hardening; docs/client-library.md
# says why each choice.

include(GNUInstallDirs)

set(QUORVANE_CLIENT_SOVERSION 1)
set(QUORVANE_CLIENT_MAP ${CMAKE_SOURCE_DIR}/src/client/libquorvane_client.map)

# The C entry points, compiled once for both forms of the library.
add_library(quorvane_client_api OBJECT src/client/c_api.cc)
target_include_directories(quorvane_client_api PUBLIC ${CMAKE_SOURCE_DIR}/include
                                                PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(quorvane_client_api PRIVATE
  QUORVANE_CLIENT_VERSION="${PROJECT_VERSION}")
target_compile_options(quorvane_client_api PRIVATE ${QUORVANE_WARNINGS} ${QUORVANE_HARDEN_COMPILE})
set_target_properties(quorvane_client_api PROPERTIES
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(quorvane_client_api PRIVATE quorvane_client_core)

# What the library links in must not show: its own C++ runtime and
# unwinder, and every archive's symbols. Each flag is probed for this
# target's toolchain like the launcher's; one left out is said so, and the
# symbol check (tests/release/check_client_library.sh) then fails.
quorvane_keep_supported(LINK QUORVANE_CLIENT_LINK "Client library"
  -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--no-undefined)

add_library(quorvane_client SHARED $<TARGET_OBJECTS:quorvane_client_api>)
target_include_directories(quorvane_client PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(quorvane_client PRIVATE quorvane_client_core)
target_link_options(quorvane_client PRIVATE
  ${QUORVANE_HARDEN_LINK} ${QUORVANE_CLIENT_LINK}
  -Wl,--gc-sections "-Wl,--version-script=${QUORVANE_CLIENT_MAP}")
# The launcher's packaging-metadata note, so that a crash inside the
# library names the release it came from.
target_link_options(quorvane_client PRIVATE ${QUORVANE_PACKAGE_NOTE_LINK})
set_target_properties(quorvane_client PROPERTIES
  OUTPUT_NAME quorvane_client
  SOVERSION ${QUORVANE_CLIENT_SOVERSION}
  VERSION ${QUORVANE_CLIENT_SOVERSION}.0.0
  LINK_DEPENDS ${QUORVANE_CLIENT_MAP})
# libsodium's archive comes with quorvane_client_core, hidden by
# --exclude-libs like the rest.

# The static archive: the entry points and everything they need from the
# project's archives and libsodium's, linked into one relocatable object in
# which only quorvane_* stays global. A shell linking it statically gets no
# symbol of ours or of libsodium that could meet its own. It still needs
# the C++ runtime of its toolchain (pkg-config --static says so).
set(_client_archive ${CMAKE_CURRENT_BINARY_DIR}/libquorvane_client.a)
set(_client_object ${CMAKE_CURRENT_BINARY_DIR}/quorvane_client_static.o)
set(_client_archives $<TARGET_FILE:quorvane_client_core> $<TARGET_FILE:quorvane_core>
                     $<TARGET_FILE:quorvane::sodium>)
add_custom_command(OUTPUT ${_client_archive}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_client_archive}
  COMMAND ${CMAKE_LINKER} -r -o ${_client_object} $<TARGET_OBJECTS:quorvane_client_api>
          ${_client_archives}
  COMMAND ${CMAKE_OBJCOPY} --wildcard --keep-global-symbol=quorvane_* ${_client_object}
  COMMAND ${CMAKE_AR} qcD ${_client_archive} ${_client_object}
  COMMAND ${CMAKE_RANLIB} -D ${_client_archive}
  DEPENDS quorvane_client_api quorvane_client_core quorvane_core $<TARGET_OBJECTS:quorvane_client_api>
          $<TARGET_FILE:quorvane::sodium>
  COMMENT "Making the static client library libquorvane_client.a"
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(quorvane_client_static ALL DEPENDS ${_client_archive})
set(QUORVANE_CLIENT_ARCHIVE ${_client_archive})

# pkg-config: the prefix is found from where the .pc file lies, so that an
# unpacked release archive works wherever it is put.
file(RELATIVE_PATH _pc_to_prefix
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
set(QUORVANE_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
configure_file(${CMAKE_SOURCE_DIR}/src/client/quorvane-client.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/quorvane-client.pc @ONLY)

install(TARGETS quorvane_client
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${_client_archive} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/quorvane/client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvane)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvane-client.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
