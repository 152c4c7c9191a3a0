# Install rules: the tools, the static and shared intel64asm with its C
# headers, the shipped table and its compiled database, the licence, the man
# pages, the Python module, and the packages for CMake (find_package(qel64))
# and pkg-config (qel64.pc).
include(CMakePackageConfigHelpers)

set(QEL64_LIBRARIES intel64asm)
if(QEL64_BUILD_SHARED)
  list(APPEND QEL64_LIBRARIES intel64asm_shared)
endif()

install(TARGETS qelasm_compiler qelasm_dbtool qelasm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${QEL64_LIBRARIES} EXPORT qel64Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${QEL64_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel64)
install(FILES ${PROJECT_SOURCE_DIR}/tables/intel64.csv ${QEL64_SHIPPED_DATABASE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qel64)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qel64)
file(GLOB QEL64_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
install(FILES ${QEL64_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Python module is pure Python over the shared library.
set(QEL64_PYTHON_DIR ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages
    CACHE STRING "Where the Python module qel64 is installed, relative to the prefix")
if(QEL64_BUILD_SHARED)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/qel64 DESTINATION ${QEL64_PYTHON_DIR}
          FILES_MATCHING PATTERN "*.py")
endif()

# find_package(qel64): qel64::intel64asm (static) and qel64::intel64asm_shared.
set(QEL64_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel64)
install(EXPORT qel64Targets NAMESPACE qel64:: DESTINATION ${QEL64_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qel64Config.cmake.in
                              ${PROJECT_BINARY_DIR}/qel64Config.cmake
                              INSTALL_DESTINATION ${QEL64_CMAKE_DIR} PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qel64ConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qel64Config.cmake ${PROJECT_BINARY_DIR}/qel64ConfigVersion.cmake
        DESTINATION ${QEL64_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the
# installed tree can be moved.
set(QEL64_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QEL64_PKGCONFIG_TO_PREFIX /${QEL64_PKGCONFIG_DIR} /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qel64.pc.in ${PROJECT_BINARY_DIR}/qel64.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qel64.pc DESTINATION ${QEL64_PKGCONFIG_DIR})
