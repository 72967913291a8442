# Script half of embed_file: writes the bytes of INPUT as a char array.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; do not edit.\n"
"#include <string_view>\n"
"namespace {\n"
"const char kData[${size} + 1] = {\n${bytes}0};\n"
"}  // namespace\n"
"extern const std::string_view ${SYMBOL}(kData, ${size});\n")
