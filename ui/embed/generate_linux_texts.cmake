# cmake -DIN=<linux-texts.js> -DOUT=<generated .cpp> -P generate_linux_texts.cmake
# Writes the table of linux-texts.js (the JSON object after its first "=") as C++ rows
# of raw string literals, so the native texts come from the same table as the pages'.
include(${CMAKE_CURRENT_LIST_DIR}/write_generated.cmake)
file(READ ${IN} source)
string(FIND "${source}" "=" equals)
math(EXPR start "${equals} + 1")
string(SUBSTRING "${source}" ${start} -1 json)
string(STRIP "${json}" json)
string(REGEX REPLACE ";$" "" json "${json}")
string(JSON count LENGTH "${json}")
set(rows "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON key MEMBER "${json}" ${index})
    set(texts "${key}")
    set(row "    {R\"kt(${key})kt\"")
    foreach(language en ms zh)
      string(JSON text GET "${json}" "${key}" ${language})
      string(APPEND texts "${text}")
      string(APPEND row ", R\"kt(${text})kt\"")
    endforeach()
    if(texts MATCHES "\\)kt\"")
      message(FATAL_ERROR "linux-texts.js: the row ${key} holds the sequence )kt\"")
    endif()
    string(APPEND rows "${row}},\n")
  endforeach()
endif()
string(CONCAT generated
     "// Generated from ui/linux-texts.js at build time. Do not edit.\n"
     "#include \"ui/linux_texts.hpp\"\n\n"
     "namespace kestro::ui::detail {\n\n"
     "const LinuxText kLinuxTextRows[] = {\n${rows}};\n"
     "const std::size_t kLinuxTextCount = ${count};\n\n"
     "}  // namespace kestro::ui::detail\n")
write_generated(${OUT} "${generated}")
