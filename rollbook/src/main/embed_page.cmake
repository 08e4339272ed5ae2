# Writes the bytes of INPUT as a C++ source defining rollbook::kReaderPage, so
# the page is part of the program and never read from disk at run time.
# Usage: cmake -DINPUT=page.html -DOUTPUT=page.cc -P embed_page.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from reader_page.html by embed_page.cmake; do not edit.
#include \"rollbook/src/main/reader_page.h\"

namespace rollbook {
namespace {
constexpr char kPageBytes[${byte_count} + 1] = {
    ${bytes}'\\0'};
}  // namespace
const std::string_view kReaderPage(kPageBytes, ${byte_count});
}  // namespace rollbook
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
