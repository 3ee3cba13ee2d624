# cmake -DROOT=<ui folder> -DLIST=<file with the relative paths> -DOUT=<generated .cpp> -P generate_assets.cmake
# Writes every listed file as a byte array with its key "/" + relative path.
include(${CMAKE_CURRENT_LIST_DIR}/write_generated.cmake)
file(READ ${LIST} files)
set(arrays "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ ${ROOT}/${rel} hex HEX)
  file(SIZE ${ROOT}/${rel} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps empty files legal C++; the size excludes it.
  string(APPEND arrays "alignas(8) const unsigned char asset_${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"/${rel}\", asset_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(CONCAT generated
     "// Generated from the files of ui/ at build time. Do not edit.\n"
     "#include \"ui/ui_assets.hpp\"\n\n"
     "namespace kestro::ui::detail {\nnamespace {\n${arrays}}  // namespace\n\n"
     "const EmbeddedFile kEmbeddedFiles[] = {\n${table}    {nullptr, nullptr, 0},\n};\n"
     "const std::size_t kEmbeddedFileCount = ${index};\n\n}  // namespace kestro::ui::detail\n")
write_generated(${OUT} "${generated}")
