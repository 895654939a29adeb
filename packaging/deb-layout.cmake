# Run by cpack once it has installed a package's files into its staging
# directory. In the Debian package the server snippets belong in /etc, not
# in the prefix's etc/, where an install puts them; and the programs lose the
# sections that only name the compiler, as Debian's own packages do.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  set(prefix "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT IS_DIRECTORY "${prefix}/etc")
    message(FATAL_ERROR "the staged package has no ${prefix}/etc")
  endif()
  file(RENAME "${prefix}/etc" "${stage}/etc")
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note
                          "${prefix}/bin/hit-counter" "${prefix}/bin/hit-counter-cgi"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
