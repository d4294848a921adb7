# Include roots.  A target sees a header only if a CMake file declares it:
# every library stages the headers it declares into include roots of its own
# under ${PROJECT_BINARY_DIR}/include, as links to the files at their path
# from the project root, so that includes keep that spelling
# ("decompress/decompress.h") and an undeclared header is simply not there.
#
# baton_export_headers(<target> [PUBLIC <headers...>] [INTERNAL <headers...>])
#   PUBLIC    the contract: on the include path of <target> and of every
#             target that links it.
#   INTERNAL  the implementation's own headers: on <target>'s own path, and
#             on the path of targets that link <target>_internals (the unit
#             tests of those internals, and nothing else).
# Header paths are relative to the calling folder.
function(baton_export_headers target)
  cmake_parse_arguments(H "" "" "PUBLIC;INTERNAL" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(scope PRIVATE)
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  set(public_root ${PROJECT_BINARY_DIR}/include/${target})
  set(internal_root ${PROJECT_BINARY_DIR}/include/${target}_internals)
  _baton_stage_headers(${public_root} ${H_PUBLIC})
  _baton_stage_headers(${internal_root} ${H_INTERNAL})
  target_include_directories(${target} ${scope} ${public_root})
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} PRIVATE ${internal_root})
  endif()
  add_library(${target}_internals INTERFACE)
  target_include_directories(${target}_internals INTERFACE ${internal_root})
endfunction()

# Links <root>/<path from the project root> to each header; a root is made
# afresh at every configure, so a header no longer declared disappears.
function(_baton_stage_headers root)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(header IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    if(NOT EXISTS ${abs})
      message(FATAL_ERROR "baton_export_headers: ${abs} does not exist")
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    cmake_path(GET rel PARENT_PATH rel_dir)
    file(MAKE_DIRECTORY ${root}/${rel_dir})
    file(CREATE_LINK ${abs} ${root}/${rel} SYMBOLIC)
  endforeach()
endfunction()

# baton_component(<name> SOURCES <host and image sources...>
#                 [HOST_ONLY <sources only in the host library>]
#                 [IMAGE_ONLY <sources only in the image>]
#                 [PUBLIC_HEADERS <the component's contract>]
#                 [INTERNAL_HEADERS <headers of its implementation>]
#                 [DEPENDS <other components>])
# Declares the host library baton_<name> and adds the image's sources and
# include roots.
function(baton_component name)
  cmake_parse_arguments(C "" "" "SOURCES;HOST_ONLY;IMAGE_ONLY;PUBLIC_HEADERS;INTERNAL_HEADERS;DEPENDS" ${ARGN})
  add_library(baton_${name} STATIC ${C_SOURCES} ${C_HOST_ONLY})
  # The driver's language subset applies to its own sources only; host code
  # that links a component keeps exceptions and RTTI.
  target_link_libraries(baton_${name} PRIVATE baton_driver_options)
  baton_export_headers(baton_${name} PUBLIC ${C_PUBLIC_HEADERS} INTERNAL ${C_INTERNAL_HEADERS})
  foreach(dep IN LISTS C_DEPENDS)
    target_link_libraries(baton_${name} PUBLIC baton_${dep})
  endforeach()
  set(image)
  foreach(source IN LISTS C_SOURCES C_IMAGE_ONLY)
    list(APPEND image ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY BATON_IMAGE_SOURCES ${image})
  # The image is compiled as one program outside CMake's targets: it sees
  # every component's roots, and the host build keeps the boundaries.
  set_property(GLOBAL APPEND PROPERTY BATON_IMAGE_INCLUDE_DIRS
               ${PROJECT_BINARY_DIR}/include/baton_${name} ${PROJECT_BINARY_DIR}/include/baton_${name}_internals)
endfunction()
