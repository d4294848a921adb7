# The fuzz targets, shared by the two builds that use them: fuzz/CMakeLists.txt
# links each with libFuzzer, tests/fuzz_replay/CMakeLists.txt with the replay
# driver.  For target <t>: its source is fuzz/<t>_fuzzer.cpp, BATON_FUZZ_<t>_LIBS
# the libraries it exercises, BATON_FUZZ_<t>_SOURCES further sources.
set(BATON_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

set(BATON_FUZZ_TARGETS hob_list decompress)
set(BATON_FUZZ_hob_list_LIBS baton_entry)
set(BATON_FUZZ_hob_list_SOURCES ${BATON_FUZZ_DIR}/port_counter.cpp)
set(BATON_FUZZ_decompress_LIBS baton_decompress)
if(TARGET baton_imagefile AND TARGET baton_te)
  list(APPEND BATON_FUZZ_TARGETS image_loader)
  set(BATON_FUZZ_image_loader_LIBS baton_imagefile baton_te baton_image)
endif()
if(TARGET baton_compressor)
  list(APPEND BATON_FUZZ_TARGETS compressor)
  set(BATON_FUZZ_compressor_LIBS baton_compressor baton_decompress)
endif()

# baton_fuzz_target(<target> <executable> <driver sources...>): the target's
# code with the given driver.
function(baton_fuzz_target target executable)
  add_executable(${executable} ${BATON_FUZZ_DIR}/${target}_fuzzer.cpp
                               ${BATON_FUZZ_${target}_SOURCES} ${ARGN})
  target_link_libraries(${executable} PRIVATE ${BATON_FUZZ_${target}_LIBS} baton_test_tree)
endfunction()
