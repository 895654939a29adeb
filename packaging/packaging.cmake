# Installation, and the Windows zip of the 32-bit programs (from the cross
# build). The Debian package is made by debhelper from debian/ (through
# scripts/package.sh), which runs these same install rules.
#
# Every install destination is relative, so `cmake --install` writes only
# under its prefix (and DESTDIR); debian/rules names /etc as the snippets'
# place, which Debian's paths need.
set(CPACK_PACKAGE_NAME hit-counter)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "page-hit counter for server-side includes")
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
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

# The documents: the README, the examples, the licence and the manual pages.
# The Debian build leaves them to debhelper (dh_installdocs,
# dh_installexamples, dh_installman), which compresses them as Debian's
# packages have them.
option(HIT_COUNTER_INSTALL_DOCS "Install the README, the examples and the manual pages" ON)
install(TARGETS hit-counter hit-counter-cgi RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(HIT_COUNTER_INSTALL_DOCS)
  set(doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/hit-counter")
  install(FILES README.md LICENSE DESTINATION "${doc_dir}")
  install(FILES examples/lighttpd.conf examples/apache2.conf examples/nginx.conf
                examples/Caddyfile examples/iis-web.config examples/page.shtml
          DESTINATION "${doc_dir}/examples")
  install(FILES man/hit-counter.1 man/hit-counter-cgi.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# The server snippets, with this install's paths filled in. Each goes where
# its server's own tool switches it on, or where the server's configuration
# imports it; none is switched on by installing.
set(packaging_out "${CMAKE_BINARY_DIR}/packaging")
set(BIN "${CMAKE_INSTALL_FULL_BINDIR}")
set(PICTURES "${CMAKE_INSTALL_PREFIX}/${HIT_COUNTER_PICTURES_DESTINATION}")
foreach(snippet apache2.conf lighttpd.conf nginx.conf caddy.caddyfile)
  configure_file("packaging/snippets/${snippet}.in" "${packaging_out}/snippets/${snippet}" @ONLY)
endforeach()
install(FILES "${packaging_out}/snippets/apache2.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/apache2/conf-available" RENAME hit-counter.conf)
install(FILES "${packaging_out}/snippets/lighttpd.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/lighttpd/conf-available" RENAME 50-hit-counter.conf)
install(FILES "${packaging_out}/snippets/nginx.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/nginx/snippets" RENAME hit-counter.conf)
install(FILES "${packaging_out}/snippets/caddy.caddyfile"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/caddy" RENAME hit-counter.caddyfile)

# CPack makes no package of a POSIX tree: the Debian package is debhelper's.
# A cpack run here says where the package comes from instead.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/no-cpack.cmake")
include(CPack)
