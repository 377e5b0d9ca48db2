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
  set(sanitized OFF)
  if(NOT MIRVAK_SANITIZE AND name IN_LIST MIRVAK_SANITIZE_LIBS)
    set(sanitized ON)
    if(sources)
      target_compile_options(${target} PRIVATE ${MIRVAK_SANITIZE_FLAGS})
    endif()
  endif()
  if(tests)
    add_executable(${target}_tests ${tests})
    if(sanitized)
      target_compile_options(${target}_tests PRIVATE ${MIRVAK_SANITIZE_FLAGS})
    endif()
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # Cases on a FoundationDB cluster run in their own entry (mirvak_fdb_test).
    add_test(NAME ${name} COMMAND ${target}_tests --gtest_brief=1 --gtest_filter=-*foundationdb*)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "MIRVAK_SOURCE_DIR=${CMAKE_SOURCE_DIR};MIRVAK_BUILD_DIR=${CMAKE_BINARY_DIR}"
      TIMEOUT 900)
  endif()
endfunction()

# mirvak_program(<name> [JEMALLOC] DEPS <targets...>): a program under
# app/<name>. JEMALLOC (for the long-running ones) links it with jemalloc
# when MIRVAK_USE_JEMALLOC is on, ahead of the C library, so that jemalloc's
# malloc, free and operator new's are the whole process's, with the
# settings of app/jemalloc_conf.cpp.
function(mirvak_program name)
  cmake_parse_arguments(ARG "JEMALLOC" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_JEMALLOC AND MIRVAK_USE_JEMALLOC)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/app/jemalloc_conf.cpp)
    target_link_libraries(${name} PRIVATE PkgConfig::JEMALLOC)
  endif()
  # A program named in MIRVAK_SANITIZE_LIBS has its own objects sanitized too.
  if(NOT MIRVAK_SANITIZE AND name IN_LIST MIRVAK_SANITIZE_LIBS)
    target_compile_options(${name} PRIVATE ${MIRVAK_SANITIZE_FLAGS})
  endif()
endfunction()

# mirvak_fdb_test(<name> COMMAND <args...> [ENV <VAR=value...>]): a test entry
# that runs only when MIRVAK_TEST_FDB_CLUSTER_FILE names a test cluster and is
# reported as skipped otherwise. Entries share the cluster, so they run one at
# a time.
function(mirvak_fdb_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;ENV" ${ARGN})
  add_test(NAME ${name} COMMAND sh -c
    "if [ -z \"$MIRVAK_TEST_FDB_CLUSTER_FILE\" ]; then echo 'FoundationDB cluster not configured'; exit 0; fi; exec \"$@\""
    sh ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "MIRVAK_SOURCE_DIR=${CMAKE_SOURCE_DIR};MIRVAK_BUILD_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}"
    SKIP_REGULAR_EXPRESSION "FoundationDB cluster not configured"
    RESOURCE_LOCK fdb
    TIMEOUT 1800)
endfunction()
