# CPack runs this after installing into its staging folder and before it
# packs: the executable learns that it was delivered as a .deb (the last three
# letters of its installer-kind marker become DEB), so that the in-app update
# leaves the installation to the package manager.
file(GLOB_RECURSE executables "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/solvane")
if(NOT executables)
  message(FATAL_ERROR "mark_kind: no bin/solvane under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(exe ${executables})
  execute_process(COMMAND python3 "${CMAKE_CURRENT_LIST_DIR}/mark_kind.py" "${exe}" DEB RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "mark_kind: could not mark ${exe}")
  endif()
endforeach()
