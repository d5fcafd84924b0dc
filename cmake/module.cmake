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

# ahu_sim_variant(<target>): the library built again on simulated time, as <target>_sim,
# for tests: tcp::Clock and tcp::Timer (base/tcp/clock.h, timer.h) are then the simulated
# clock of base/sim_time, which moves only when the test moves it. AHU_SIMULATED_TIME is
# defined for the variant and everything that links it; each dependency that has a _sim
# variant is replaced by it. A test program links the _sim variant of every library of its
# own that uses the clock, or of none: the two builds of one library never meet in one program.
function(ahu_sim_variant target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  set(sim_deps ahu_sim_time)
  foreach(dep ${deps})
    if(TARGET ${dep}_sim)
      list(APPEND sim_deps ${dep}_sim)
    else()
      list(APPEND sim_deps ${dep})
    endif()
  endforeach()
  add_library(${target}_sim STATIC ${sources})
  target_compile_definitions(${target}_sim PUBLIC AHU_SIMULATED_TIME)
  target_link_libraries(${target}_sim PUBLIC ${sim_deps})
endfunction()
