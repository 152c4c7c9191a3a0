/* qelasm - assembles a file of Intel-syntax x86-64 lines into a flat binary.
 * All logic lives in the library. */
#include <cstdio>

#include "qel64_intel64_asmfile.h"

int main(int argc, char **argv) {
    return Qel64_Intel64_Qelasm_Main(argc, argv, stdout, stderr);
}
