/* qelasm_compiler - compiles a CSV instruction table into the Intel 64
 * instruction database. All logic lives in the library. */
#include "qel64_intel64_csvcompiler.h"

int main(int argc, char **argv) {
    return Qel64_Intel64_CsvCompiler_Main(argc, argv);
}
