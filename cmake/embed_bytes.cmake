# Turns a binary file into a C++ source defining its bytes.
# Inputs: IN (file), OUT (generated .cpp), SYM (C++ identifier).
#   extern const unsigned char SYM[]; extern const std::size_t SYM_size;
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.
#include <cstddef>
extern const unsigned char ${SYM}[] = {${bytes}0};
extern const std::size_t ${SYM}_size = ${size};
")
