# Installation and packages: a Debian package of the POSIX programs, and a
# zip of the 32-bit Windows programs (from the cross build).
#
# Every install destination is relative, so `cmake --install` writes only
# under its prefix (and DESTDIR); the Debian package moves the server
# snippets from the prefix's etc/ to /etc when it is made.
set(CPACK_PACKAGE_NAME hit-counter)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "page-hit counter for server-side includes")
# The extended description, in lines that fit a terminal, as Debian asks.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Each run of hit-counter counts one hit of a web page: it reads the count"
  "from a small text file, writes an HTML fragment that shows the count as a"
  "row of digit pictures, and stores the count plus one. Web servers run it"
  "once per page view through a server-side include (Apache, lighttpd), or"
  "run its CGI form, hit-counter-cgi (nginx and Caddy, through fcgiwrap)."
  ""
  "Concurrent hits are counted exactly, and a run that dies, a full disk or"
  "a power cut never loses or resets the count. The package holds both"
  "programs, the digit pictures, and snippets that switch the counter on for"
  "Apache (a2enconf), lighttpd (lighty-enable-mod) and nginx.")
set(HIT_COUNTER_MAINTAINER "hit-counter developers <hit-counter@example.org>" CACHE STRING
    "The Debian package's maintainer, as \"Name <address>\" (scripts/package.sh takes it from DEBFULLNAME and DEBEMAIL)")
set(CPACK_PACKAGE_CONTACT "${HIT_COUNTER_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")

if(WIN32)
  # Everything at the top of the zip, as a Windows user unpacks it: the
  # program, the README, the pictures (the default style in place, every
  # style under styles\) and the server examples.
  install(TARGETS hit-counter hit-counter-cgi RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  if(HIT_COUNTER_PREBUILT_PICTURES)
    install(DIRECTORY "${HIT_COUNTER_PREBUILT_PICTURES}/" DESTINATION Images/Count-GIFs
            FILES_MATCHING PATTERN "*.Gif")
  endif()
  # Every style as a folder of its own, to copy into \Images\Count-GIFs.
  if(HIT_COUNTER_PREBUILT_STYLES)
    install(DIRECTORY "${HIT_COUNTER_PREBUILT_STYLES}/" DESTINATION styles
            FILES_MATCHING PATTERN "*.Gif")
  endif()
  install(FILES examples/iis-web.config examples/apache2.conf examples/lighttpd.conf
                examples/nginx.conf examples/Caddyfile examples/page.shtml DESTINATION examples)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

set(doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/hit-counter")
install(TARGETS hit-counter hit-counter-cgi RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES README.md examples/lighttpd.conf examples/apache2.conf examples/nginx.conf
              examples/Caddyfile examples/iis-web.config examples/page.shtml
              packaging/debian/copyright
        DESTINATION "${doc_dir}")
install(FILES packaging/debian/lintian-overrides DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME hit-counter)

# Manual pages and the changelog, compressed as Debian wants them: gzip -9,
# with no name or time stamp in the header, so the package is reproducible.
set(packaging_out "${CMAKE_BINARY_DIR}/packaging")
configure_file(packaging/debian/changelog.in "${packaging_out}/changelog" @ONLY)
set(compressed "")
foreach(source "${PROJECT_SOURCE_DIR}/man/hit-counter.1" "${PROJECT_SOURCE_DIR}/man/hit-counter-cgi.1"
               "${packaging_out}/changelog")
  get_filename_component(name "${source}" NAME)
  add_custom_command(OUTPUT "${packaging_out}/${name}.gz"
                     COMMAND gzip -9nc "${source}" > "${packaging_out}/${name}.gz"
                     DEPENDS "${source}" VERBATIM)
  list(APPEND compressed "${packaging_out}/${name}.gz")
endforeach()
add_custom_target(compressed-docs ALL DEPENDS ${compressed})
install(FILES "${packaging_out}/hit-counter.1.gz" "${packaging_out}/hit-counter-cgi.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${packaging_out}/changelog.gz" DESTINATION "${doc_dir}")

# The server snippets, with this install's paths filled in. Each goes where
# its server's own tool switches it on; none is switched on by installing.
set(BIN "${CMAKE_INSTALL_FULL_BINDIR}")
set(PICTURES "${CMAKE_INSTALL_PREFIX}/${HIT_COUNTER_PICTURES_DESTINATION}")
foreach(server apache2 lighttpd nginx)
  configure_file("packaging/snippets/${server}.conf.in" "${packaging_out}/snippets/${server}.conf" @ONLY)
endforeach()
install(FILES "${packaging_out}/snippets/apache2.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/apache2/conf-available" RENAME hit-counter.conf)
install(FILES "${packaging_out}/snippets/lighttpd.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/lighttpd/conf-available" RENAME 50-hit-counter.conf)
install(FILES "${packaging_out}/snippets/nginx.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/nginx/snippets" RENAME hit-counter.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apache2 | lighttpd | nginx | caddy, fcgiwrap")
# The programs are linked statically: they need no other package.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")

# The maintainer scripts make the counter file's directory (the program
# never does) on the first install, and delete it on purge.
get_filename_component(HIT_COUNTER_FOLDER "${HIT_COUNTER_FILE}" DIRECTORY)
set(script_permissions FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(packaging/debian/postinst.in "${packaging_out}/postinst" @ONLY ${script_permissions})
configure_file(packaging/debian/postrm.in "${packaging_out}/postrm" @ONLY ${script_permissions})
file(WRITE "${packaging_out}/conffiles"
     "/etc/apache2/conf-available/hit-counter.conf\n"
     "/etc/lighttpd/conf-available/50-hit-counter.conf\n"
     "/etc/nginx/snippets/hit-counter.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${packaging_out}/postinst;${packaging_out}/postrm;${packaging_out}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Read by cpack before it makes a package: refuses a Debian package whose
# programs would count into this build tree or find their files under any
# prefix but /usr, and moves the snippets to /etc.
set(HIT_COUNTER_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(HIT_COUNTER_BINARY_DIR "${CMAKE_BINARY_DIR}")
set(HIT_COUNTER_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file(packaging/package-options.cmake.in "${packaging_out}/package-options.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${packaging_out}/package-options.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb-layout.cmake")
include(CPack)
