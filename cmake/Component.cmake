# baton_component(<name> SOURCES <host and image sources...>
#                 [HOST_ONLY <sources only in the host library>]
#                 [IMAGE_ONLY <sources only in the image>]
#                 [DEPENDS <other components>])
# Declares the host library baton_<name> and adds the image's sources.
function(baton_component name)
  cmake_parse_arguments(C "" "" "SOURCES;HOST_ONLY;IMAGE_ONLY;DEPENDS" ${ARGN})
  add_library(baton_${name} STATIC ${C_SOURCES} ${C_HOST_ONLY})
  # The driver's language subset applies to its own sources only; host code
  # that links a component keeps exceptions and RTTI.
  target_link_libraries(baton_${name} PRIVATE baton_driver_options)
  target_include_directories(baton_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  foreach(dep IN LISTS C_DEPENDS)
    target_link_libraries(baton_${name} PUBLIC baton_${dep})
  endforeach()
  set(image)
  foreach(source IN LISTS C_SOURCES C_IMAGE_ONLY)
    list(APPEND image ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY BATON_IMAGE_SOURCES ${image})
endfunction()
