# Run as: cmake -DSYMBOL=... -DINPUT=... -DSOURCE=... -DHEADER=... -P embed_file.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# 32 bytes per line keeps the generated file readable and the compiler fast
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")

file(WRITE ${HEADER}.tmp
"#pragma once
// Generated from ${INPUT}; do not edit.
#include <string_view>
namespace mc::embedded {
std::string_view ${SYMBOL}();
}
")
file(WRITE ${SOURCE}.tmp
"// Generated from ${INPUT}; do not edit.
#include \"embedded/${SYMBOL}.h\"
namespace mc::embedded {
namespace {
// one trailing zero, not counted, so the bytes also read as a C string
const unsigned char data[] = {
${bytes}0x00};
}
std::string_view ${SYMBOL}() {
    return {reinterpret_cast<const char*>(data), ${size}};
}
}
")
# only touch the outputs when they changed, so dependants do not rebuild
file(COPY_FILE ${HEADER}.tmp ${HEADER} ONLY_IF_DIFFERENT)
file(COPY_FILE ${SOURCE}.tmp ${SOURCE} ONLY_IF_DIFFERENT)
file(REMOVE ${HEADER}.tmp ${SOURCE}.tmp)
