# mirvak_library(<name> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Declares the library mirvak_<name> (alias mirvak::<name>) from the folder
# that calls it. Every *.cpp below the folder is a source, except *_test.cpp,
# which together form the unit-test binary mirvak_<name>_tests (GoogleTest,
# registered with CTest). Files under a testing/ sub-folder are test helpers
# compiled into the test binary only. Headers are included as
# "<name>/file.hpp": lib/ is the include root.
function(mirvak_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(sources "")
  set(tests "")
  foreach(f ${all_sources})
    if(f MATCHES "_test\\.cpp$" OR f MATCHES "/testing/")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  set(target mirvak_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/lib)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/lib)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(mirvak::${name} ALIAS ${target})
  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${target}_tests --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "MIRVAK_SOURCE_DIR=${CMAKE_SOURCE_DIR};MIRVAK_BUILD_DIR=${CMAKE_BINARY_DIR}"
      TIMEOUT 900)
  endif()
endfunction()

# mirvak_program(<name> DEPS <targets...>): a program under app/<name>.
function(mirvak_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
