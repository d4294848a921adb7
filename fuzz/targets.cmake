# The fuzz targets, shared by the two builds that use them: fuzz/CMakeLists.txt
# links each with libFuzzer, tests/fuzz_replay/CMakeLists.txt with the replay
# driver.  For target <t>: its source is fuzz/<t>_fuzzer.cpp, BATON_FUZZ_<t>_LIBS
# the libraries it exercises, BATON_FUZZ_<t>_SOURCES further sources,
# BATON_FUZZ_<t>_DEFINITIONS and BATON_FUZZ_<t>_DEPENDS its compile
# definitions and the targets it needs built, and BATON_FUZZ_<t>_CORPORA the
# committed corpora (below fuzz/regression/) it starts from and replays: its
# own unless said otherwise.
set(BATON_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

set(BATON_FUZZ_TARGETS hob_list decompress decompress_reference)
set(BATON_FUZZ_hob_list_LIBS baton_entry)
set(BATON_FUZZ_hob_list_SOURCES ${BATON_FUZZ_DIR}/port_counter.cpp)
set(BATON_FUZZ_decompress_LIBS baton_decompress)
set(BATON_FUZZ_decompress_reference_LIBS baton_decompress)
set(BATON_FUZZ_decompress_reference_SOURCES ${BATON_FUZZ_DIR}/reference_decoder.cpp)
set(BATON_FUZZ_decompress_reference_CORPORA decompress decompress_reference)
if(TARGET baton_imagefile AND TARGET baton_te)
  list(APPEND BATON_FUZZ_TARGETS image_loader)
  set(BATON_FUZZ_image_loader_LIBS baton_imagefile baton_te baton_image)
endif()
if(TARGET baton_compressor)
  list(APPEND BATON_FUZZ_TARGETS compressor)
  set(BATON_FUZZ_compressor_LIBS baton_compressor baton_decompress)
endif()
# The loader against LLVM's COFF reader (Debian's llvm-14-dev), whose
# headers are taken as system headers: they are not written for this
# project's warnings.
find_package(LLVM 14 CONFIG QUIET)
if(LLVM_FOUND AND TARGET baton_imagefile AND NOT TARGET baton_fuzz_llvm)
  add_library(baton_fuzz_llvm INTERFACE)
  target_include_directories(baton_fuzz_llvm SYSTEM INTERFACE ${LLVM_INCLUDE_DIRS})
  target_compile_definitions(baton_fuzz_llvm INTERFACE ${LLVM_DEFINITIONS})
  target_link_libraries(baton_fuzz_llvm INTERFACE LLVM)
endif()
if(TARGET baton_fuzz_llvm)
  list(APPEND BATON_FUZZ_TARGETS image_llvm)
  set(BATON_FUZZ_image_llvm_LIBS baton_imagefile baton_image baton_fuzz_llvm)
  set(BATON_FUZZ_image_llvm_CORPORA image_loader image_llvm)
endif()
# baton.efi's own code against the host build, through the image-code
# tests' face of the two builds and their consumer steps
# (tests/image_code/), which report with GoogleTest and run the host
# build's entry on the recording port double.
find_package(GTest QUIET)
if(TARGET baton_simulator AND TARGET baton_te AND GTest_FOUND)
  foreach(target shipped_decompress shipped_image_loader)
    list(APPEND BATON_FUZZ_TARGETS ${target})
    set(BATON_FUZZ_${target}_LIBS baton_simulator baton_entry baton_imagefile baton_te GTest::gtest)
    set(BATON_FUZZ_${target}_SOURCES ${PROJECT_SOURCE_DIR}/tests/image_code/two_builds.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/image_code/consumer_steps.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/support/port_recorder.cpp)
    set(BATON_FUZZ_${target}_DEFINITIONS BATON_EFI_PATH="${BATON_EFI_PATH}")
    set(BATON_FUZZ_${target}_DEPENDS baton_efi)
  endforeach()
  set(BATON_FUZZ_shipped_decompress_CORPORA decompress shipped_decompress)
  set(BATON_FUZZ_shipped_image_loader_CORPORA image_loader shipped_image_loader)
endif()

# The committed corpora of `target`, as directories.
function(baton_fuzz_corpora target out)
  set(names ${BATON_FUZZ_${target}_CORPORA})
  if(NOT names)
    set(names ${target})
  endif()
  set(dirs)
  foreach(name IN LISTS names)
    list(APPEND dirs ${BATON_FUZZ_DIR}/regression/${name})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# baton_fuzz_target(<target> <executable> <driver sources...>): the target's
# code with the given driver.
function(baton_fuzz_target target executable)
  add_executable(${executable} ${BATON_FUZZ_DIR}/${target}_fuzzer.cpp
                               ${BATON_FUZZ_${target}_SOURCES} ${ARGN})
  target_link_libraries(${executable} PRIVATE ${BATON_FUZZ_${target}_LIBS} baton_test_tree)
  target_compile_definitions(${executable} PRIVATE ${BATON_FUZZ_${target}_DEFINITIONS})
  if(BATON_FUZZ_${target}_DEPENDS)
    add_dependencies(${executable} ${BATON_FUZZ_${target}_DEPENDS})
  endif()
endfunction()
