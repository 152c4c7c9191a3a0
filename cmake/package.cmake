# Debian packages, one per install component (cmake/install.cmake), built by
# `cpack -G DEB` in a build configured for the prefix /usr
# (scripts/build-deb.sh):
#   libintel64asm1     lib     the shared library, named after its SONAME
#   libintel64asm-dev  dev     headers, static library, .so link, qel64.pc,
#                              the CMake package, the section-3 man pages
#   qelasm             tools   the three commands, their man pages, the
#                              shipped table and its database
#   python3-qel64      python  the module qel64
# cmake/deb_finish.cmake adds what Debian asks of each package before it is
# packed: the copyright file, the changelog cmake/deb/changelog and
# compressed man pages.
# The packages hold the shared library: a build without it packs nothing.
if(NOT QEL64_BUILD_SHARED)
  return()
endif()
set(QEL64_DEB_VERSION ${PROJECT_VERSION}-1)
set(QEL64_DEB_LIB libintel64asm${PROJECT_VERSION_MAJOR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelasm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qelasm developers <qelasm@users.noreply.github.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends of the packages with ELF files, from the libraries they load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_finish.cmake)
set(CPACK_QEL64_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/deb/changelog)
set(CPACK_QEL64_COPYRIGHT ${PROJECT_SOURCE_DIR}/LICENSE)
# qelasm linked as a static PIE (CMakeLists.txt) carries a lintian override.
set(CPACK_QEL64_STATIC_PIE ${QEL64_QELASM_STATIC_PIE})
set(CPACK_QEL64_TOOLS_OVERRIDES ${PROJECT_SOURCE_DIR}/cmake/deb/qelasm.lintian-overrides)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${QEL64_DEB_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The shlibs file: a package built against libintel64asm.so.1 depends on
# this version or a later one. The loader's cache is rebuilt by libc's
# ldconfig trigger (cmake/deb/triggers), not by maintainer scripts.
file(WRITE ${PROJECT_BINARY_DIR}/deb/shlibs
     "libintel64asm ${PROJECT_VERSION_MAJOR} ${QEL64_DEB_LIB} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/shlibs ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_DEBIAN_LIB_DESCRIPTION "x86-64 instruction database and encoder library
libintel64asm reads the compiled instruction database of the qelasm
assembler (the format's files are intel64.csv and intel64.bin) and encodes
Intel-syntax x86-64 instructions, from text or from plain structs, with the
shipped table built in. Its interface is plain C.

This package holds the shared library libintel64asm.so.${PROJECT_VERSION_MAJOR}.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libintel64asm-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QEL64_DEB_LIB} (= ${QEL64_DEB_VERSION})")
# QEL64_DATA_DIR and pkg-config's datadir name the table and database of qelasm.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS qelasm)
set(CPACK_DEBIAN_DEV_DESCRIPTION "x86-64 instruction database and encoder library (development files)
libintel64asm reads the compiled instruction database of the qelasm
assembler and encodes Intel-syntax x86-64 instructions from text or from
plain structs.

This package holds the C headers <qel64/...>, the static library, the
pkg-config module qel64, the CMake package qel64 and the man pages of the
C interface.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qelasm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Intel-syntax x86-64 assembler and instruction database compiler
qelasm assembles Intel-syntax x86-64 lines, as GNU as reads them after

of instruction forms into the binary database qelasm encodes from, and
qelasm_dbtool verifies, looks up, dumps, compares and lints such databases.

This package holds the three commands, their man pages, and the shipped
table intel64.csv with its database intel64.bin in /usr/share/qel64.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qel64)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${QEL64_DEB_LIB} (>= ${QEL64_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "x86-64 instruction database and encoder (Python 3 module)
The module qel64 reads the compiled instruction database of the qelasm
assembler and encodes Intel-syntax x86-64 instructions, through the shared
library libintel64asm (ctypes; no compiled extension).")

include(CPack)
