# Every public header must compile alone as C99 and as C++11, with no
# warning under -pedantic, included as <qel64/NAME.h> from a copy of the
# installed header folder: the installed interface is plain C and needs no
# header that is not installed. A header that slips back to C++20 or to a
# private include breaks the build.
set(QEL64_HEADER_CHECK_DIR ${PROJECT_BINARY_DIR}/public_headers)
set(QEL64_HEADER_CHECK_SOURCES)
foreach(QEL64_HEADER ${QEL64_PUBLIC_HEADERS})
  get_filename_component(QEL64_HEADER_FILE ${QEL64_HEADER} NAME)
  get_filename_component(QEL64_HEADER_NAME ${QEL64_HEADER} NAME_WE)
  configure_file(${QEL64_HEADER} ${QEL64_HEADER_CHECK_DIR}/include/qel64/${QEL64_HEADER_FILE} COPYONLY)
  foreach(QEL64_EXT c cpp)
    set(QEL64_CHECK ${QEL64_HEADER_CHECK_DIR}/${QEL64_HEADER_NAME}.${QEL64_EXT})
    file(CONFIGURE OUTPUT ${QEL64_CHECK} CONTENT "#include <qel64/${QEL64_HEADER_FILE}>\ntypedef int qel64_header_check_${QEL64_HEADER_NAME};\n")
    list(APPEND QEL64_HEADER_CHECK_SOURCES ${QEL64_CHECK})
  endforeach()
endforeach()
# And all of them together in one file, as a user of both the reader and the
# encoder includes them: no name they declare may clash.
set(QEL64_HEADER_ALL "")
foreach(QEL64_HEADER ${QEL64_PUBLIC_HEADERS})
  get_filename_component(QEL64_HEADER_FILE ${QEL64_HEADER} NAME)
  string(APPEND QEL64_HEADER_ALL "#include <qel64/${QEL64_HEADER_FILE}>\n")
endforeach()
foreach(QEL64_EXT c cpp)
  set(QEL64_CHECK ${QEL64_HEADER_CHECK_DIR}/all_public_headers.${QEL64_EXT})
  file(CONFIGURE OUTPUT ${QEL64_CHECK} CONTENT "${QEL64_HEADER_ALL}typedef int qel64_header_check_all;\n")
  list(APPEND QEL64_HEADER_CHECK_SOURCES ${QEL64_CHECK})
endforeach()
add_library(qel64_public_headers OBJECT ${QEL64_HEADER_CHECK_SOURCES})
target_include_directories(qel64_public_headers PRIVATE ${QEL64_HEADER_CHECK_DIR}/include)
set_target_properties(qel64_public_headers PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  CXX_STANDARD 11 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
target_compile_options(qel64_public_headers PRIVATE -pedantic -Werror)
