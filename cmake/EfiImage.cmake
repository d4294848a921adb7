# baton_add_efi_image(<target>
#     OUTPUT <file name>            e.g. baton.efi
#     SOURCES <files...>            .cpp and .S, compiled for the image's target
#     [TRIPLE <triple>]             default x86_64-unknown-windows
#     [SUBSYSTEM <name>]            lld-link /subsystem value, default efi_boot_service_driver
#     [ENTRY <symbol>]              default DriverEntry
#     [DEFINES <defs...>]           extra -D definitions
#     [LINK_OPTIONS <flags...>]     extra lld-link flags (e.g. /fixed, /base:0x10000)
#     [INCLUDE_DIRS <dirs...>])     searched before the driver components' include roots
#
# Builds a PE/COFF image with clang and lld-link, outside the host toolchain:
# the host compiler settings (sanitizers, coverage) never reach these objects.
# The result lands in ${CMAKE_BINARY_DIR}/images/<file name>; the target's
# property EFI_IMAGE_PATH holds that path, EFI_MAP_PATH the linker's map
# (symbol addresses, since the image itself carries no symbol table).

find_program(BATON_CLANG NAMES clang clang-14 REQUIRED)
find_program(BATON_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# The image is optimised for size (it must stay within 12 KiB); the host
# build of the same sources is the one tuned for speed.
set(BATON_EFI_CXX_FLAGS
    -std=c++20 -Oz -g -gcodeview
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -mno-red-zone -mno-stack-arg-probe -fno-stack-protector
    -Wall -Wextra -Werror
    -ffile-compilation-dir=.)

# Reproducible images: an image is the same bytes whatever folders the
# source and the build lie in, whoever builds it and whenever.
# - /Brepro: the COFF time stamp and the CodeView record's signature and age
#   are a hash of the PDB instead of the clock, so the PDB must not vary.
# - The compiler and the linker run in the build folder with relative paths
#   only: sources through links under efi-sources/, include roots, objects,
#   outputs.  The compiler records its whole command line and its folder in
#   each object's debug information, and -ffile-compilation-dir=. names
#   that folder ".".
# - /pdbsourcepath gives the linker a fixed folder to make the PDB's
#   relative paths absolute with; the image records only the PDB's file
#   name (/pdbaltpath:%_PDB%).
set(BATON_EFI_PDB_ROOT /baton)

# Opt-in, on with the benchmarks: the compiler writes each image object's
# stack-usage file (<object stem>.su, the frame size of every function) next
# to the object, for the footprint measurement.  The code does not change.
option(BATON_EFI_STACK_USAGE "Write a stack-usage file beside every image object" ${BATON_BENCHMARKS})
if(BATON_EFI_STACK_USAGE)
  list(APPEND BATON_EFI_CXX_FLAGS -fstack-usage)
endif()

function(baton_add_efi_image target)
  cmake_parse_arguments(EFI "" "OUTPUT;TRIPLE;SUBSYSTEM;ENTRY"
                        "SOURCES;DEFINES;LINK_OPTIONS;INCLUDE_DIRS" ${ARGN})
  if(NOT EFI_TRIPLE)
    set(EFI_TRIPLE x86_64-unknown-windows)
  endif()
  if(NOT EFI_SUBSYSTEM)
    set(EFI_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(NOT EFI_ENTRY)
    set(EFI_ENTRY DriverEntry)
  endif()
  if(EFI_TRIPLE MATCHES "^i686")
    set(machine /machine:x86)
  else()
    set(machine /machine:x64)
  endif()

  # Paths relative to the build folder, where the compiler and the linker
  # run, so that nothing of the folders' own names reaches the image (see
  # "Reproducible images" above).
  set(object_dir efi-objects/${target})
  set(image_dir images)
  # The driver components' include roots (cmake/Component.cmake), declared
  # before any image is added.  The extra folders come first, so that one of
  # them can stand in for a generated header (an image built with other
  # serial settings).
  get_property(component_roots GLOBAL PROPERTY BATON_IMAGE_INCLUDE_DIRS)
  set(include_flags)
  foreach(dir IN LISTS EFI_INCLUDE_DIRS component_roots)
    file(RELATIVE_PATH dir ${CMAKE_BINARY_DIR} ${dir})
    list(APPEND include_flags -I${dir})
  endforeach()
  list(APPEND include_flags -Igenerated)
  set(define_flags)
  foreach(def IN LISTS EFI_DEFINES)
    list(APPEND define_flags -D${def})
  endforeach()

  set(objects)
  set(object_files)
  foreach(source IN LISTS EFI_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    cmake_path(GET rel PARENT_PATH rel_dir)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/efi-sources/${rel_dir})
    file(CREATE_LINK ${abs} ${CMAKE_BINARY_DIR}/efi-sources/${rel} SYMBOLIC)
    string(REPLACE "/" "_" stem ${rel})
    set(object ${object_dir}/${stem}.obj)
    if(abs MATCHES "\\.S$")
      set(lang_flags)
    else()
      set(lang_flags ${BATON_EFI_CXX_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
      COMMAND ${BATON_CLANG} --target=${EFI_TRIPLE} ${lang_flags} ${include_flags}
              ${define_flags} -MD -MF ${object}.d -c efi-sources/${rel} -o ${object}
      DEPENDS ${abs}
      DEPFILE ${CMAKE_BINARY_DIR}/${object}.d
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      COMMENT "EFI compile ${rel} (${target})"
      VERBATIM)
    list(APPEND objects ${object})
    list(APPEND object_files ${CMAKE_BINARY_DIR}/${object})
  endforeach()

  set(image ${CMAKE_BINARY_DIR}/${image_dir}/${EFI_OUTPUT})
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${image_dir}
    COMMAND ${BATON_LLD_LINK} /nologo /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY}
            /nodefaultlib /dll /debug /pdbaltpath:%_PDB% /pdbsourcepath:${BATON_EFI_PDB_ROOT}
            /Brepro ${machine} ${EFI_LINK_OPTIONS}
            /pdb:${object_dir}/${target}.pdb /map:${image_dir}/${target}.map
            /out:${image_dir}/${EFI_OUTPUT} ${objects}
    DEPENDS ${object_files}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "EFI link ${EFI_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${image})
  # Every image of the build, for the reproducibility check.
  if(NOT TARGET baton_images)
    add_custom_target(baton_images)
  endif()
  add_dependencies(baton_images ${target})
  set_target_properties(${target} PROPERTIES EFI_IMAGE_PATH ${image}
                                             EFI_MAP_PATH ${CMAKE_BINARY_DIR}/${image_dir}/${target}.map)
endfunction()
