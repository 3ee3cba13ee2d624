# kestro_export_headers(<library> [AS <prefix>] [FILES <header>...])
#
# Gives a library an include root of its own in the build folder that holds only a link to
# its folder, named as its users include it ("capture/monitors.hpp" -> core/capture), and
# exports that root. A header thus resolves only for targets that link the library (directly
# or through a PUBLIC dependency), so the compiler refuses an include whose library is not
# linked. AS sets the name the folder is included by (default: the folder's own name; it may
# have several parts, as "desktop/state"; "." exports the folder itself, for a program whose
# folder holds nothing but its own headers). FILES links only those headers of the folder
# (or of a folder below it), for a library that shares its folder with others.
function(kestro_export_headers target)
  cmake_parse_arguments(H "" "AS" "FILES" ${ARGN})
  if(H_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestro_export_headers: unknown arguments ${H_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  if(NOT DEFINED H_AS)
    get_filename_component(H_AS ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  if(H_AS STREQUAL ".")
    target_include_directories(${target} ${scope} ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  # Links left by an earlier configure may point elsewhere: start afresh.
  file(REMOVE_RECURSE ${root})
  if(H_FILES)
    file(MAKE_DIRECTORY ${root}/${H_AS})
    foreach(header IN LISTS H_FILES)
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${H_AS}/${name} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${root}/${H_AS} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${H_AS} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
