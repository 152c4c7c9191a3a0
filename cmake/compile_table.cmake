# Compiles one source table with qelasm_compiler at build time:
#   cmake -DQEL64_COMPILER=EXE -DQEL64_SOURCE=CSV -DQEL64_OUTPUT=BIN -P compile_table.cmake
# The link listing is kept out of the build log; on a failure it is shown.
execute_process(COMMAND ${QEL64_COMPILER} ${QEL64_SOURCE} ${QEL64_OUTPUT}
                RESULT_VARIABLE i_status OUTPUT_VARIABLE str_listing ERROR_VARIABLE str_errors)
if(NOT i_status EQUAL 0)
  message(FATAL_ERROR "qelasm_compiler ${QEL64_SOURCE} failed (${i_status}):\n${str_listing}${str_errors}")
endif()
