# ahu_module(<target> [DEPS <targets>...])
# A library made of every .cpp in the calling folder; a header-only folder becomes
# an INTERFACE library. Dependencies are PUBLIC so that users see their headers.
function(ahu_module target)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# ahu_test(<name> LIBS <targets>... [LABELS <labels>...]): one GoogleTest binary from the
# .cpp files of the calling folder, registered with CTest test by test. A parameterised
# case is named by its suite's name generator alone (NO_PRETTY_VALUES): the printed
# parameter stays out of the CTest name.
function(ahu_test name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(WARNING "test ${name} has no sources yet")
    return()
  endif()
  add_executable(${name} ${sources})
  set(label_property "")
  if(T_LABELS)
    set(label_property PROPERTIES LABELS ${T_LABELS})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${label_property})
endfunction()
