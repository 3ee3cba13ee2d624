# kestro_export_headers(<library> [AS <prefix>] [FILES <header>... | FACE <header>...])
#
# Gives a library an include root of its own in the build folder that holds only a link to
# its folder, named as its users include it ("capture/monitors.hpp" -> core/capture), and
# exports that root. A header thus resolves only for targets that link the library (directly
# or through a PUBLIC dependency), so the compiler refuses an include whose library is not
# linked. AS sets the name the folder is included by (default: the folder's own name; it may
# have several parts, as "desktop/state"; "." exports the folder itself, for a program whose
# folder holds nothing but its own headers). FILES links only those headers of the folder
# (or of a folder below it), for a library that shares its folder with others. FACE links
# only those headers (the library's face) for its users, while the library's own sources see
# the whole folder; a target that must reach inside (the library's tests of its parts)
# links <library>_internals, which sees the whole folder too.
function(kestro_export_headers target)
  cmake_parse_arguments(H "" "AS" "FILES;FACE" ${ARGN})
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
  set(internal_root ${CMAKE_BINARY_DIR}/include/${target}_internals)
  # Links left by an earlier configure may point elsewhere: start afresh.
  file(REMOVE_RECURSE ${root} ${internal_root})
  if(H_FACE)
    get_filename_component(parent ${internal_root}/${H_AS} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${internal_root}/${H_AS} SYMBOLIC)
    add_library(${target}_internals INTERFACE)
    target_include_directories(${target}_internals INTERFACE ${internal_root})
    target_link_libraries(${target}_internals INTERFACE ${target})
    set(H_FILES ${H_FACE})
  endif()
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
  if(H_FACE)
    target_include_directories(${target} PRIVATE ${internal_root})
  endif()
endfunction()
