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
                examples/nginx.conf examples/Caddyfile examples/page.shtml examples/page-iis.shtml
                examples/page-nginx.shtml examples/page-caddy.shtml examples/page-image.html
          DESTINATION examples)
  # The guides, where the README's links find them.
  file(GLOB guides CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
  install(FILES ${guides} DESTINATION docs)
  # scripts/package.sh zips what these rules install with
  # packaging/win32-zip.py, which gives the same bytes for the same files;
  # `cpack` here makes a zip of the same layout, but in the order that the
  # file system lists the files, with local times and the builder's user.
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
if(HIT_COUNTER_RESPONDER)
  # The responder is a daemon: the administrator's, in sbin.
  # Run, but not read, by other accounts: the kernel makes it undumpable from
  # its exec on, so that no process of its own account can trace it before
  # it makes itself so.
  install(TARGETS hit-counter-fcgi RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}"
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
endif()
if(HIT_COUNTER_INSTALL_DOCS)
  set(doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/hit-counter")
  install(FILES LICENSE DESTINATION "${doc_dir}")
  # The README and the guides, one page per reader, side by side as the
  # Debian package has them: their links, written for the repository's docs/
  # folder, are made to point there.
  file(GLOB guides CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
  file(GLOB pictures_of_pages CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.png"
       "${PROJECT_SOURCE_DIR}/docs/*.svg")
  foreach(page "${PROJECT_SOURCE_DIR}/README.md" ${guides})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${page}")
    file(READ "${page}" text)
    string(REPLACE "](docs/" "](" text "${text}")
    string(REPLACE "](../README.md" "](README.md" text "${text}")
    get_filename_component(name "${page}" NAME)
    file(WRITE "${CMAKE_BINARY_DIR}/doc-pages/${name}" "${text}")
    install(FILES "${CMAKE_BINARY_DIR}/doc-pages/${name}" DESTINATION "${doc_dir}")
  endforeach()
  install(FILES ${pictures_of_pages} DESTINATION "${doc_dir}")
  install(FILES examples/lighttpd.conf examples/apache2.conf examples/nginx.conf
                examples/Caddyfile examples/iis-web.config examples/page.shtml
                examples/page-nginx.shtml examples/page-caddy.shtml examples/page-iis.shtml
                examples/page-image.html
          DESTINATION "${doc_dir}/examples")
  install(FILES man/hit-counter.1 man/hit-counter-cgi.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  if(HIT_COUNTER_RESPONDER)
    install(FILES man/hit-counter-fcgi.8 DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
  endif()
endif()

# The server snippets, with this install's paths filled in. Each goes where
# its server's own tool switches it on, or where the server's configuration
# imports it; none is switched on by installing.
set(packaging_out "${CMAKE_BINARY_DIR}/packaging")
set(BIN "${CMAKE_INSTALL_FULL_BINDIR}")
set(SBIN "${CMAKE_INSTALL_FULL_SBINDIR}")
set(SYSCONF "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
# The responder's socket, where every FastCGI socket of the system lies.
set(RUN "/run")
get_filename_component(COUNTER_DIRECTORY "${HIT_COUNTER_FILE}" DIRECTORY)
set(PICTURES "${CMAKE_INSTALL_PREFIX}/${HIT_COUNTER_PICTURES_DESTINATION}")
foreach(snippet apache2.conf apache2-removed.conf lighttpd.conf lighttpd-removed.conf nginx.conf
                nginx-upstream.conf caddy.caddyfile)
  configure_file("packaging/snippets/${snippet}.in" "${packaging_out}/snippets/${snippet}" @ONLY)
endforeach()
install(FILES "${packaging_out}/snippets/apache2.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/apache2/conf-available" RENAME hit-counter.conf)
install(FILES "${packaging_out}/snippets/lighttpd.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/lighttpd/conf-available" RENAME 50-hit-counter.conf)
# What removing the package switches on in their place where they were on:
# the picture's address answered with nothing, not the server's error page.
install(FILES "${packaging_out}/snippets/apache2-removed.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/apache2/conf-available" RENAME hit-counter-removed.conf)
install(FILES "${packaging_out}/snippets/lighttpd-removed.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/lighttpd/conf-available"
        RENAME 50-hit-counter-removed.conf)
install(FILES "${packaging_out}/snippets/nginx.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/nginx/snippets" RENAME hit-counter.conf)
# The snippet's upstream, at http level: Debian's nginx.conf includes
# conf.d/*.conf inside its http block.
install(FILES "${packaging_out}/snippets/nginx-upstream.conf"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/nginx/conf.d" RENAME hit-counter.conf)
install(FILES "${packaging_out}/snippets/caddy.caddyfile"
        DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/caddy" RENAME hit-counter.caddyfile)

# The responder's start: a systemd socket and service, and an init script
# (through spawn-fcgi) for machines without systemd; its log's rotation
# for the latter.
if(HIT_COUNTER_RESPONDER)
  foreach(unit hit-counter-fcgi.socket hit-counter-fcgi-www-data.socket hit-counter-fcgi.service
               hit-counter-fcgi.init)
    configure_file("packaging/systemd/${unit}" "${packaging_out}/systemd/${unit}" @ONLY)
  endforeach()
  # Under the prefix, except for the system's own /usr, whose units Debian 12
  # keeps in /lib.
  set(unit_dir lib/systemd/system)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(unit_dir /lib/systemd/system)
  endif()
  install(FILES "${packaging_out}/systemd/hit-counter-fcgi.socket"
                "${packaging_out}/systemd/hit-counter-fcgi-www-data.socket"
                "${packaging_out}/systemd/hit-counter-fcgi.service"
          DESTINATION "${unit_dir}")
  install(PROGRAMS "${packaging_out}/systemd/hit-counter-fcgi.init"
          DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/init.d" RENAME hit-counter-fcgi)
  install(FILES packaging/systemd/hit-counter-fcgi.logrotate
          DESTINATION "${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d" RENAME hit-counter-fcgi)
endif()

# CPack makes no package of a POSIX tree: the Debian package is debhelper's.
# A cpack run here says where the package comes from instead.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/no-cpack.cmake")
include(CPack)
