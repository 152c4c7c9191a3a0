# qelasm_dbtool, installation and the CMake package of the intel64asm library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_executable(qelasm_dbtool tools/qelasm_dbtool.cpp)
target_link_libraries(qelasm_dbtool PRIVATE intel64asm)
qel64_strict(qelasm_dbtool)

# Installed users include the headers from <prefix>/include/qel64.
target_include_directories(intel64asm PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qel64>)

install(TARGETS qelasm_compiler qelasm_dbtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS intel64asm EXPORT qel64Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
          ${PROJECT_SOURCE_DIR}/src/include/qel64_types.h
          ${PROJECT_SOURCE_DIR}/src/libintel64asm/qel64_intel64_dbfile.h
          ${PROJECT_SOURCE_DIR}/src/libintel64asm/qel64_intel64_dbcommon.h
          ${PROJECT_SOURCE_DIR}/src/libintel64asm/qel64_intel64_dbreader.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel64)
install(FILES ${PROJECT_SOURCE_DIR}/man/qelasm_compiler.1 ${PROJECT_SOURCE_DIR}/man/qelasm_dbtool.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(QEL64_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel64)
install(EXPORT qel64Targets NAMESPACE qel64:: DESTINATION ${QEL64_CMAKE_DIR})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qel64Config.cmake.in
     "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/qel64Targets.cmake\")\ncheck_required_components(qel64)\n")
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/qel64Config.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/qel64Config.cmake
                              INSTALL_DESTINATION ${QEL64_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qel64ConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qel64Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/qel64ConfigVersion.cmake
        DESTINATION ${QEL64_CMAKE_DIR})
