# Install rules: the tools, the static and shared intel64asm with its C
# headers, the shipped table and its compiled database, the licence, the man
# pages, the Python module, and the packages for CMake (find_package(qel64))
# and pkg-config (qel64.pc). Each file belongs to one component, the
# contents of one Debian package (cmake/package.cmake): lib the shared
# library, dev what a program is built with, tools the commands with the
# shipped table, python the module.
include(CMakePackageConfigHelpers)

set(QEL64_LIBRARIES intel64asm)
if(QEL64_BUILD_SHARED)
  list(APPEND QEL64_LIBRARIES intel64asm_shared)
endif()

install(TARGETS qelasm_compiler qelasm_dbtool qelasm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(TARGETS ${QEL64_LIBRARIES} EXPORT qel64Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES ${QEL64_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel64 COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/tables/intel64.csv ${QEL64_SHIPPED_DATABASE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qel64 COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qel64 COMPONENT lib)
# Section 1: the commands; section 3: the C interface.
foreach(QEL64_SECTION 1 3)
  file(GLOB QEL64_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.${QEL64_SECTION})
  set(QEL64_MAN_COMPONENT tools)
  if(QEL64_SECTION EQUAL 3)
    set(QEL64_MAN_COMPONENT dev)
  endif()
  install(FILES ${QEL64_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${QEL64_SECTION}
          COMPONENT ${QEL64_MAN_COMPONENT})
endforeach()

# The Python module is pure Python over the shared library. QEL64_PYTHON is
# the interpreter it is installed for, Debian's before any other; where that
# interpreter reads it is asked at install time (cmake/install_python.cmake).
find_program(QEL64_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QEL64_PYTHON NAMES python3)
# A build folder configured by an earlier version holds that version's
# default, LIBDIR/python3/dist-packages, which no Python reads for most
# prefixes: it is dropped, so that the folder is chosen at install time.
get_property(QEL64_PYTHON_DIR_HELP CACHE QEL64_PYTHON_DIR PROPERTY HELPSTRING)
if(QEL64_PYTHON_DIR STREQUAL "${CMAKE_INSTALL_LIBDIR}/python3/dist-packages" AND
   QEL64_PYTHON_DIR_HELP STREQUAL "Where the Python module qel64 is installed, relative to the prefix")
  unset(QEL64_PYTHON_DIR CACHE)
endif()
set(QEL64_PYTHON_DIR "" CACHE STRING
    "Where the Python module qel64 is installed (relative to the prefix, or absolute); empty: where QEL64_PYTHON reads modules for the prefix")
if(QEL64_BUILD_SHARED)
  install(CODE "set(QEL64_PYTHON \"${QEL64_PYTHON}\")
set(QEL64_PYTHON_DIR \"${QEL64_PYTHON_DIR}\")
set(QEL64_MODULE_SOURCE \"${PROJECT_SOURCE_DIR}/python/qel64\")" COMPONENT python)
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_python.cmake COMPONENT python)
endif()

# find_package(qel64): qel64::intel64asm (static) and qel64::intel64asm_shared.
set(QEL64_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel64)
install(EXPORT qel64Targets NAMESPACE qel64:: DESTINATION ${QEL64_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qel64Config.cmake.in
                              ${PROJECT_BINARY_DIR}/qel64Config.cmake
                              INSTALL_DESTINATION ${QEL64_CMAKE_DIR} PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel64ConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qel64Config.cmake ${PROJECT_BINARY_DIR}/qel64ConfigVersion.cmake
        DESTINATION ${QEL64_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own place, so the
# installed tree can be moved.
set(QEL64_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QEL64_PKGCONFIG_TO_PREFIX /${QEL64_PKGCONFIG_DIR} /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qel64.pc.in ${PROJECT_BINARY_DIR}/qel64.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel64.pc DESTINATION ${QEL64_PKGCONFIG_DIR} COMPONENT dev)
