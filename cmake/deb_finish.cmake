# CPack runs this after it has installed each component into its staging
# folder and before it packs them: what Debian asks of every package.
#   usr/share/doc/PACKAGE/copyright            the licence
#   usr/share/doc/PACKAGE/changelog.Debian.gz  cmake/deb_changelog, gzip -9n
#   usr/share/man/manN/*.N.gz                  each man page, gzip -9n
#   static libraries without debugging sections, as dh_strip leaves them
#   usr/share/lintian/overrides/qelasm         when qelasm is a static PIE
# gzip -n leaves out the name and time, so the packages are reproducible.
# The licence is each package's copyright file, so share/doc/qel64/LICENSE
# of a plain install is left out.
# The changelog's latest entry must name the version being packed.
file(STRINGS ${CPACK_QEL64_CHANGELOG} qel64_latest LIMIT_COUNT 1)
set(qel64_version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(NOT qel64_latest MATCHES "^qelasm \\(${qel64_version}\\) ")
  message(FATAL_ERROR "${CPACK_QEL64_CHANGELOG}: the latest entry is '${qel64_latest}', not version ${qel64_version}: add an entry")
endif()
foreach(qel64_component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${qel64_component} qel64_upper)
  set(qel64_package ${CPACK_DEBIAN_${qel64_upper}_PACKAGE_NAME})
  set(qel64_root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${qel64_component})
  set(qel64_doc ${qel64_root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${qel64_package})
  file(MAKE_DIRECTORY ${qel64_doc})
  configure_file(${CPACK_QEL64_COPYRIGHT} ${qel64_doc}/copyright COPYONLY)
  execute_process(COMMAND gzip -9n -c ${CPACK_QEL64_CHANGELOG}
                  OUTPUT_FILE ${qel64_doc}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${qel64_root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/qel64)
  file(GLOB_RECURSE qel64_archives ${qel64_root}/*.a)
  foreach(qel64_archive ${qel64_archives})
    execute_process(COMMAND strip --strip-debug --remove-section=.comment --remove-section=.note
                            --enable-deterministic-archives ${qel64_archive} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  if(qel64_component STREQUAL "tools" AND CPACK_QEL64_STATIC_PIE)
    configure_file(${CPACK_QEL64_TOOLS_OVERRIDES}
                   ${qel64_root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides/${qel64_package} COPYONLY)
  endif()
  file(GLOB qel64_pages ${qel64_root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man*/*.[1-9])
  foreach(qel64_page ${qel64_pages})
    execute_process(COMMAND gzip -9nf ${qel64_page} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
