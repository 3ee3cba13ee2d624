# What makes the build faster without changing what it builds.
#
# lld: links in a fraction of GNU ld's time, most of all the large debug-info programs.
# CMake 3.25 has no linker-type setting, so the flag is passed directly.
option(KESTRO_LLD "Link with lld when the compiler accepts it" ON)
if(KESTRO_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KESTRO_HAVE_LLD)
  if(KESTRO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Asio and Beast compiled once (kestro_boost_src) instead of inline in every translation unit
# that includes them: each of those parses and generates less. The definitions must be the
# same for every target that includes Asio or Beast, so they travel with kestro_asio.
option(KESTRO_BOOST_SEPARATE "Compile Asio's and Beast's non-template code once" OFF)
function(kestro_boost_separate_compilation asio_target)
  if(NOT KESTRO_BOOST_SEPARATE)
    return()
  endif()
  set(defines BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
  set(src ${CMAKE_BINARY_DIR}/generated/kestro_boost_src.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Generated: Asio's and Beast's compiled parts, once for the whole build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
")
  add_library(kestro_boost_src STATIC ${src})
  get_target_property(libs ${asio_target} INTERFACE_LINK_LIBRARIES)
  get_target_property(asio_defines ${asio_target} INTERFACE_COMPILE_DEFINITIONS)
  target_link_libraries(kestro_boost_src PUBLIC ${libs})
  target_compile_definitions(kestro_boost_src PUBLIC ${asio_defines} ${defines})
  # Boost's own sources are not held to this project's warnings.
  target_compile_options(kestro_boost_src PRIVATE -w)
  target_link_libraries(${asio_target} INTERFACE kestro_boost_src)
endfunction()
