# Turns a file into a C++ source that defines a std::string_view over its
# bytes. Usage: cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <string_view>\n\n"
"namespace ${NAMESPACE} {\n"
"namespace {\nconst unsigned char kBytes[] = {\n${bytes}};\n}  // namespace\n\n"
"extern const std::string_view ${NAME};\n"
"const std::string_view ${NAME}(reinterpret_cast<const char*>(kBytes), sizeof kBytes);\n"
"}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
