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
