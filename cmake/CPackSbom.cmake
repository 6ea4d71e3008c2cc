# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the archive's files are staged
# and the binary stripped, before the archive is made: the SBOM written here
# goes into the archive and carries the checksum of the binary beside it.
set(_staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(_client)
if(CPACK_QUORVANE_CLIENT_LIBRARY)
  set(_client --client-library "${_staged}/${CPACK_QUORVANE_CLIENT_LIBRARY}"
              --client-archive "${_staged}/${CPACK_QUORVANE_CLIENT_ARCHIVE}")
endif()
execute_process(
  COMMAND "${CPACK_QUORVANE_PYTHON}" "${CPACK_QUORVANE_SBOM_GENERATOR}"
          --binary "${_staged}/${CPACK_QUORVANE_BINARY}"
          --output "${_staged}/${CPACK_QUORVANE_SBOM}"
          ${CPACK_QUORVANE_SBOM_ARGS} ${_client}
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "The SBOM of ${CPACK_PACKAGE_FILE_NAME} could not be made (${_result})")
endif()
