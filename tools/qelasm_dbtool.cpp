/* qelasm_dbtool - verifies, searches and shows an Intel 64 instruction
 * database. All logic lives in the library. */
#include <cstdio>

#include "qel64_intel64_dbtool.h"

int main(int argc, char **argv) {
    return Qel64_Intel64_DBTool_Main(argc, argv, stdout, stderr);
}
