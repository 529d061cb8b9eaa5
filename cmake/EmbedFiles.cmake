# Writes OUTPUT, a C++ source that holds every file of FOLDER as bytes, for pageFiles():
#   cmake -DFOLDER=... -DOUTPUT=... -P EmbedFiles.cmake
file(GLOB files RELATIVE ${FOLDER} ${FOLDER}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${FOLDER}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char file${index}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(file${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Made by cmake/EmbedFiles.cmake from src/http/page/: do not edit.
#include \"http/page_files.hpp\"

namespace rawspool::http {
namespace {
${arrays}
const PageFile files[] = {
${entries}};
} // namespace

const PageFile* pageFiles(std::size_t& count) {
    count = sizeof files / sizeof files[0];
    return files;
}

} // namespace rawspool::http
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
