# Run by `cmake --install` (and CPack): installs the Python module qel64 where
# QEL64_PYTHON reads modules for the prefix in force now, which may differ
# from the one the build was configured with (`cmake --install --prefix`,
# CPack's /usr), so the folder is chosen here and never kept in the cache.
# QEL64_PYTHON_DIR, when set, is the folder (relative to the prefix, or
# absolute). Set before this script: QEL64_PYTHON, QEL64_PYTHON_DIR,
# QEL64_MODULE_SOURCE.
set(qel64_read "")
if(QEL64_PYTHON_DIR)
  set(qel64_dir ${QEL64_PYTHON_DIR})
elseif(QEL64_PYTHON)
  execute_process(COMMAND ${QEL64_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/python_site_dir.py ${CMAKE_INSTALL_PREFIX}
                  OUTPUT_VARIABLE qel64_answer RESULT_VARIABLE qel64_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT qel64_status EQUAL 0)
    message(FATAL_ERROR "${QEL64_PYTHON} cannot tell where it reads modules under ${CMAKE_INSTALL_PREFIX}")
  endif()
  string(REPLACE "\n" ";" qel64_answer "${qel64_answer}")
  list(GET qel64_answer 0 qel64_dir)
  list(GET qel64_answer 1 qel64_read)
else()
  set(qel64_dir lib/python3/dist-packages)
endif()
if(NOT IS_ABSOLUTE "${qel64_dir}")
  set(qel64_dir "${CMAKE_INSTALL_PREFIX}/${qel64_dir}")
endif()
file(INSTALL DESTINATION "${qel64_dir}" TYPE DIRECTORY FILES "${QEL64_MODULE_SOURCE}"
     FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
if(qel64_read STREQUAL "PYTHONPATH")
  message(STATUS "${QEL64_PYTHON} reads the module qel64 only with PYTHONPATH=${qel64_dir}")
endif()
