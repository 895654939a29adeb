# Installation and packages: a Debian package of the POSIX program, and a zip
# of the 32-bit Windows program (from the cross build).
set(CPACK_PACKAGE_NAME hit-counter)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Page-hit counter for server-side includes")
set(CPACK_PACKAGE_CONTACT "hit-counter developers <hit-counter@localhost>")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")

if(WIN32)
  # Everything at the top of the zip, as a Windows user unpacks it: the
  # program, the README, the pictures and the server examples.
  install(TARGETS hit-counter hit-counter-cgi RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  if(HIT_COUNTER_PREBUILT_PICTURES)
    install(DIRECTORY "${HIT_COUNTER_PREBUILT_PICTURES}/" DESTINATION Images/Count-GIFs
            FILES_MATCHING PATTERN "*.Gif")
  endif()
  install(FILES examples/iis-web.config examples/apache2.conf examples/lighttpd.conf
                examples/nginx.conf examples/Caddyfile examples/page.shtml DESTINATION examples)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS hit-counter hit-counter-cgi RUNTIME DESTINATION bin)
  install(FILES packaging/copyright DESTINATION share/doc/hit-counter)
  install(FILES README.md examples/lighttpd.conf examples/apache2.conf examples/nginx.conf
                examples/iis-web.config examples/page.shtml DESTINATION share/doc/hit-counter)
  # The counter file's folder: the program never creates it.
  get_filename_component(counter_folder "${HIT_COUNTER_FILE}" DIRECTORY)
  install(DIRECTORY DESTINATION "${counter_folder}")

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION web)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2")
  # The program is linked statically: it needs no other package.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  # Hands the counter file's folder to the web server's account, and to it
  # alone. Removing the package leaves the count where it is.
  set(HIT_COUNTER_FOLDER "${counter_folder}")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/postinst.in" "${CMAKE_BINARY_DIR}/packaging/postinst" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/postinst")
endif()
include(CPack)
