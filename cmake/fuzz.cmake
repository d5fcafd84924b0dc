# ahu_fuzz(<name> [LIBS <targets>...] [SOURCES <files>...])
# One libFuzzer target from the folder fuzz/<name>/: its .cpp files (one of them defines
# LLVMFuzzerTestOneInput) and SOURCES, linked with LIBS; its seed inputs in corpus/ and,
# if there is one, its dictionary <name>.dict (scripts/fuzz.sh runs it with both).
#
# With AHU_FUZZ (clang) the target fuzz_<name> is a fuzzer. Otherwise the same code is
# linked with a main that runs each corpus file once, and registered as the test
# fuzz_<name>_corpus (label "fuzz"), so that the seeds, and every finding kept in the
# corpus, run with the other tests in both builds.
function(ahu_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target fuzz_${name})
  add_executable(${target} ${sources} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  if(AHU_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp)
    add_test(NAME ${target}_corpus COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(${target}_corpus PROPERTIES LABELS fuzz)
  endif()
  set_property(GLOBAL APPEND PROPERTY AHU_FUZZ_TARGETS ${target})
endfunction()
