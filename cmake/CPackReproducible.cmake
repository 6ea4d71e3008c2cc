# Run by CPack (CPACK_POST_BUILD_SCRIPTS) once it has packed the archive and
# before it writes the archive's .sha256: the archive is rewritten with its
# entries sorted, owner and group 0 and every time the release's, so that
# two builds of one commit give the same bytes (cmake/release.py says how),
# and the checksum is that of the final bytes.
execute_process(
  COMMAND "${CPACK_QUORVANE_PYTHON}" "${CPACK_QUORVANE_RELEASE_SCRIPT}" normalize
          --source-dir "${CPACK_QUORVANE_SOURCE_DIR}" ${CPACK_PACKAGE_FILES}
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${CPACK_PACKAGE_FILES} could not be made reproducible (${_result})")
endif()
