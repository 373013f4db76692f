# cmake -DFRONTEND_DIR=... -DOUTPUT=... [-DSOURCE_DATE_EPOCH=seconds] -P frontend_bundle_generate.cmake
# Writes the C++ source that defines velmora::update::embedded_frontend().
file(GLOB_RECURSE files RELATIVE ${FRONTEND_DIR} ${FRONTEND_DIR}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(digests "")
set(index 0)
foreach(name IN LISTS files)
  set(file ${FRONTEND_DIR}/${name})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Line breaks every 32 bytes keep the generated file readable for a compiler's messages.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n  " bytes "${bytes}")
  file(TIMESTAMP ${file} mtime "%s" UTC)
  # A fresh checkout dates every file at the moment of the checkout: a release takes the
  # commit's time instead, so two checkouts of one commit embed the same times.
  if(NOT "${SOURCE_DATE_EPOCH}" STREQUAL "" AND mtime GREATER SOURCE_DATE_EPOCH)
    set(mtime ${SOURCE_DATE_EPOCH})
  endif()
  file(SHA256 ${file} digest)
  string(APPEND digests "${name}\n${digest}\n")
  string(APPEND arrays "alignas(1) const unsigned char file${index}[] = {\n  ${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(file${index}), ${size}), ${mtime}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(SHA256 id "${digests}")
string(SUBSTRING "${id}" 0 16 id)
file(WRITE ${OUTPUT}.tmp "// Generated from frontend/ at build time; do not edit.
#include \"update/packaged_frontend.h\"

namespace velmora::update {
namespace {

${arrays}
const EmbeddedFile kFiles[] = {
${entries}};

}  // namespace

const FrontendBundle& embedded_frontend() {
  static const FrontendBundle bundle{\"${id}\", kFiles};
  return bundle;
}

}  // namespace velmora::update
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
