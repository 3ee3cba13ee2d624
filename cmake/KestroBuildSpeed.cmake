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

# Unity builds of the libraries: most of a translation unit's time goes to instantiating and
# optimising the same Asio, Beast and JSON templates that its neighbours instantiate again, so
# compiling a library's sources in batches cuts the compiler's work by about a quarter. Test
# programs stay one unit a file (their helpers share names). A source that is heavy on its own
# sets SKIP_UNITY_BUILD_INCLUSION so it still compiles beside the others.
option(KESTRO_UNITY "Compile each library's sources in batches" ON)
set(KESTRO_UNITY_BATCH 8 CACHE STRING "Sources per batch of a library's unity build")

# Called once every target exists.
function(kestro_unity_libraries dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRO_UNITY_BATCH})
      # Generated sources (embedded assets) are large data, and X11's and Qt's headers define
      # macros (Bool, Status, signals, emit) that must not reach a neighbour: those stay apart.
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        # Relative names are the target's folder's, not this caller's.
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
        get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
        set(apart ${generated})
        if(NOT apart)
          if(EXISTS ${path})
            file(STRINGS ${path} macro_headers REGEX "^#include <(X11/|Q[A-Za-z]|gst/|glib)")
            if(macro_headers)
              set(apart ON)
            endif()
          endif()
        endif()
        if(apart)
          set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    kestro_unity_libraries(${child})
  endforeach()
endfunction()
