# wendrix_unity(target [batch]): with WENDRIX_UNITY, the target's sources compile a few at a time
# (batch, 6 when not given) in one translation unit, so the heavy headers they share are parsed
# once per batch instead of once per source. A source that cannot share a unit sets
# SKIP_UNITY_BUILD_INCLUSION on itself.
function(wendrix_unity target)
  if(WENDRIX_UNITY)
    set(batch 6)
    if(ARGC GREATER 1)
      set(batch ${ARGV1})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch}
                                               UNITY_BUILD_MODE BATCH)
  endif()
endfunction()

# wendrix_test_unity(target): wendrix_unity for test code, twelve sources a unit. A test source is
# small beside what every unit of a test program compiles anyway (GoogleTest, the fixtures and
# the code they instantiate): twelve take a fifth less time than two units of six, at about
# 1.3 GB of compiler memory.
function(wendrix_test_unity target)
  wendrix_unity(${target} 12)
endfunction()

# wendrix_tsan(target): the target is built with ThreadSanitizer instead of the build's other
# sanitizers (the two cannot share a program), with light optimisation and debug information.
function(wendrix_tsan target)
  get_target_property(copts ${target} COMPILE_OPTIONS)
  get_target_property(lopts ${target} LINK_OPTIONS)
  list(FILTER copts EXCLUDE REGEX "sanitize")
  list(FILTER lopts EXCLUDE REGEX "sanitize")
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${copts};-fsanitize=thread;-O1;-g"
                                             LINK_OPTIONS "${lopts};-fsanitize=thread")
endfunction()

# wendrix_module(name [DEPS module...] [LIBS target...])
# One static library wx_<name> from every .cpp in the calling folder; headers are included
# from src/ as "<module>/<file>.h". DEPS names other modules, LIBS outside targets.
function(wendrix_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(wx_${name} STATIC ${srcs})
  wendrix_unity(wx_${name})
  target_include_directories(wx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set(deps "")
  foreach(d ${M_DEPS})
    list(APPEND deps wx_${d})
  endforeach()
  target_link_libraries(wx_${name} PUBLIC ${deps} ${M_LIBS})
endfunction()

# wendrix_tests(name [DEPS module...] [LIBS target...] [SUITES suite...])
# One test program <name>_tests from every *_test.cpp in the calling folder, linked with the
# module wx_<name> (when it exists), the shared test support and GoogleTest. ctest runs each test
# in a process of its own, except the suites named in SUITES: each of those is one ctest test
# "<suite>.*" that runs the whole suite in one process, so what its SetUpTestSuite makes (a
# served site, a repository) is made once. Name a suite there only when its tests are independent
# of each other and of their order (they pass with --gtest_shuffle).
function(wendrix_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LIBS;SUITES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name}_tests ${srcs})
  wendrix_test_unity(${name}_tests)
  set(deps "")
  if(TARGET wx_${name})
    list(APPEND deps wx_${name})
  endif()
  foreach(d ${T_DEPS})
    list(APPEND deps wx_${d})
  endforeach()
  target_link_libraries(${name}_tests PRIVATE ${deps} ${T_LIBS} wx_testsupport GTest::gmock
                        wx_testmain)
  add_dependencies(${name}_tests wendrix)
  set(filter "")
  foreach(suite ${T_SUITES})
    list(APPEND filter "${suite}.*")
    add_test(NAME ${suite}.* COMMAND ${name}_tests --gtest_filter=${suite}.*)
    set_tests_properties(${suite}.* PROPERTIES TIMEOUT 900
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
  if(filter)
    list(JOIN filter ":" filter)
    set(filter TEST_FILTER "-${filter}")
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES TIMEOUT 900 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
