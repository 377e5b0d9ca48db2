# mirvak_unity(<target>): the target compiles in unity batches (MIRVAK_UNITY);
# mirvak_unity_alone(), once every target is declared, takes the sources
# named in MIRVAK_UNITY_ALONE (cmake/unity.cmake) out of the batches.
function(mirvak_unity target)
  if(NOT MIRVAK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MIRVAK_UNITY_BATCH})
  # A batch includes its sources, so GCC takes each for a header and warns
  # of every file-local type a coroutine frame or lambda of it holds.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  set_property(GLOBAL APPEND PROPERTY MIRVAK_UNITY_TARGETS ${target})
endfunction()

function(mirvak_unity_alone)
  get_property(targets GLOBAL PROPERTY MIRVAK_UNITY_TARGETS)
  if(NOT targets)
    return()
  endif()
  set(files "")
  foreach(f ${MIRVAK_UNITY_ALONE})
    list(APPEND files ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  if(files)
    set_source_files_properties(${files} TARGET_DIRECTORY ${targets} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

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
  set(sanitized OFF)
  if(NOT MIRVAK_SANITIZE AND name IN_LIST MIRVAK_SANITIZE_LIBS)
    set(sanitized ON)
  endif()
  if(sources AND MIRVAK_PREBUILT_DIR AND NOT sanitized)
    # Compiled by the release build in MIRVAK_PREBUILT_DIR with the same
    # flags: its archive is linked as it is.
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION ${MIRVAK_PREBUILT_DIR}/${rel}/lib${target}.a)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/lib)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  elseif(sources)
    add_library(${target} STATIC ${sources})
    mirvak_unity(${target})
    if(NOT sanitized)
      target_compile_options(${target} PRIVATE ${MIRVAK_HARDENING_FLAGS})
    endif()
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/lib)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/lib)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(mirvak::${name} ALIAS ${target})
  if(sanitized AND sources)
    target_compile_options(${target} PRIVATE ${MIRVAK_SANITIZE_FLAGS})
  endif()
  if(tests)
    add_executable(${target}_tests ${tests})
    mirvak_unity(${target}_tests)
    # Sanitized, the test code keeps its own optimisation level after the
    # sanitizer flags' level (as in the build where everything is sanitized):
    # at -O0 a sanitized test batch compiles in about half the time.
    if(sanitized)
      target_compile_options(${target}_tests PRIVATE ${MIRVAK_SANITIZE_FLAGS})
    endif()
    target_compile_options(${target}_tests PRIVATE ${MIRVAK_TEST_OPT})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # Cases on a FoundationDB cluster run in their own entry (mirvak_fdb_test).
    add_test(NAME ${name} COMMAND ${target}_tests --gtest_brief=1 --gtest_filter=-*foundationdb*)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "MIRVAK_SOURCE_DIR=${CMAKE_SOURCE_DIR};MIRVAK_BUILD_DIR=${CMAKE_BINARY_DIR}"
      TIMEOUT 900)
  endif()
endfunction()

# mirvak_program(<name> [JEMALLOC] [LIBRARY] DEPS <targets...>): a program
# under app/<name>. JEMALLOC (for the long-running ones) links it with
# jemalloc when MIRVAK_USE_JEMALLOC is on, ahead of the C library, so that
# jemalloc's malloc, free and operator new's are the whole process's, with
# the settings of app/jemalloc_conf.cpp. LIBRARY: every source but main.cpp
# is compiled once into the static library <name>_program (linking DEPS),
# which the program links whole (the same objects as without it) and its
# unit tests and the benchmarks link for the parts they exercise, instead of
# compiling those sources again.
function(mirvak_program name)
  cmake_parse_arguments(ARG "JEMALLOC;LIBRARY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(sanitized OFF)
  if(NOT MIRVAK_SANITIZE AND name IN_LIST MIRVAK_SANITIZE_LIBS)
    set(sanitized ON)
  endif()
  if(ARG_LIBRARY)
    set(library_sources ${sources})
    list(FILTER library_sources EXCLUDE REGEX "/main\\.cpp$")
    list(FILTER sources INCLUDE REGEX "/main\\.cpp$")
    if(MIRVAK_PREBUILT_DIR AND NOT sanitized)
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
      add_library(${name}_program STATIC IMPORTED GLOBAL)
      set_target_properties(${name}_program PROPERTIES
        IMPORTED_LOCATION ${MIRVAK_PREBUILT_DIR}/${rel}/lib${name}_program.a)
      target_link_libraries(${name}_program INTERFACE ${ARG_DEPS})
    else()
      add_library(${name}_program STATIC ${library_sources})
      mirvak_unity(${name}_program)
      target_link_libraries(${name}_program PUBLIC ${ARG_DEPS})
      if(sanitized)
        target_compile_options(${name}_program PRIVATE ${MIRVAK_SANITIZE_FLAGS})
      else()
        target_compile_options(${name}_program PRIVATE ${MIRVAK_HARDENING_FLAGS})
      endif()
    endif()
  endif()
  if(MIRVAK_PREBUILT_DIR AND NOT sanitized)
    # Its objects as the release build in MIRVAK_PREBUILT_DIR compiled them
    # (the same flags), linked here with this build's libraries.
    # That build's unity settings say which objects it made: one per batch
    # of the batched sources, one per source compiled on its own.
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set(dir ${MIRVAK_PREBUILT_DIR}/${rel}/CMakeFiles/${name}.dir)
    set(objects "")
    set(batched 0)
    foreach(f ${sources})
      file(RELATIVE_PATH src ${CMAKE_CURRENT_SOURCE_DIR} ${f})
      file(RELATIVE_PATH top ${CMAKE_SOURCE_DIR} ${f})
      if(MIRVAK_PREBUILT_MIRVAK_UNITY AND NOT top IN_LIST MIRVAK_UNITY_ALONE)
        math(EXPR batched "${batched} + 1")
      else()
        list(APPEND objects ${dir}/${src}.o)
      endif()
    endforeach()
    if(batched GREATER 0)
      math(EXPR last "(${batched} + ${MIRVAK_PREBUILT_MIRVAK_UNITY_BATCH} - 1) / ${MIRVAK_PREBUILT_MIRVAK_UNITY_BATCH} - 1")
      foreach(i RANGE 0 ${last})
        list(APPEND objects ${dir}/Unity/unity_${i}_cxx.cxx.o)
      endforeach()
    endif()
    add_library(${name}_prebuilt OBJECT IMPORTED)
    set_target_properties(${name}_prebuilt PROPERTIES IMPORTED_OBJECTS "${objects}")
    add_executable(${name} $<TARGET_OBJECTS:${name}_prebuilt>)
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  else()
    add_executable(${name} ${sources})
    mirvak_unity(${name})
  endif()
  if(ARG_LIBRARY)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_program>")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_JEMALLOC AND MIRVAK_USE_JEMALLOC)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/app/jemalloc_conf.cpp)
    # Its own object, which the sanitizer builds (no jemalloc) leave out.
    set_source_files_properties(${CMAKE_SOURCE_DIR}/app/jemalloc_conf.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    target_link_libraries(${name} PRIVATE PkgConfig::JEMALLOC)
  endif()
  # A program named in MIRVAK_SANITIZE_LIBS has its own objects sanitized too.
  if(sanitized)
    target_compile_options(${name} PRIVATE ${MIRVAK_SANITIZE_FLAGS})
  else()
    target_compile_options(${name} PRIVATE ${MIRVAK_HARDENING_FLAGS})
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
