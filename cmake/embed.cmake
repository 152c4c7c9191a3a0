# Writes the bytes of a file as a C++ array: cmake -DIN=file -DOUT=source.cpp
# -DNAME=symbol -P embed.cmake
file(READ ${IN} QEL64_HEX HEX)
string(LENGTH "${QEL64_HEX}" QEL64_HEX_LENGTH)
math(EXPR QEL64_BYTES "${QEL64_HEX_LENGTH} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," QEL64_ARRAY "${QEL64_HEX}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" QEL64_ARRAY "${QEL64_ARRAY}")
file(WRITE ${OUT}.tmp "/* Generated from ${IN}; do not edit. */\n#include <cstddef>\n#include <cstdint>\n"
     "extern const uint8_t ${NAME}[];\nextern const size_t ${NAME}_size;\n"
     "const uint8_t ${NAME}[] = {\n${QEL64_ARRAY}\n};\nconst size_t ${NAME}_size = ${QEL64_BYTES};\n")
file(RENAME ${OUT}.tmp ${OUT})
