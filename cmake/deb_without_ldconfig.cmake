# Run by CPack after it built the .deb (CPACK_POST_BUILD_SCRIPTS). CPack adds postinst and postrm
# scripts that call ldconfig whenever a shared object lies under /usr/lib; ours is a private one
# in /usr/lib/oak_watchdog, which no ldconfig search reaches, and a postrm would leave the package
# in dpkg's "config-files" state after `dpkg -r`. The package is rebuilt without the two scripts.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script IN ITEMS postinst postrm)
    file(READ "${tree}/DEBIAN/${script}" text OFFSET 0 LIMIT 4096)
    string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
    # Only the scripts CPack wrote for ldconfig, never one the project added.
    if(text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi $")
      file(REMOVE "${tree}/DEBIAN/${script}")
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
