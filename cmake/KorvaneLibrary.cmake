# korvane_library(<target> DIR <folder> [DEPS ...] [TEST_DEPS ...])
# Every .cpp under <folder> that is not a *_test.cpp belongs to the library; every *_test.cpp goes
# into one GoogleTest binary <target>_tests, registered with CTest. Sources are globbed so that a
# new module is one new file pair, not a CMake edit. A *_fuzz.cpp is a libFuzzer target: built
# only with KORVANE_FUZZ, as its own executable linking <target>.
function(korvane_library target)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    # Named through the include path, not by absolute path: the generated header then reads the same
    # in every clone, and ccache can reuse the precompiled header (and all that depends on it).
    target_precompile_headers(${target} PRIVATE <base/pch.hpp>)
    korvane_unity(${target})
  else()
    # A layer whose first modules are still headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # The tests' precompiled header holds GoogleTest and GoogleMock too: parsing them cost every test
    # file 2 to 3 s of a cold build.
    target_precompile_headers(${target}_tests PRIVATE <base/pch.hpp> <gmock/gmock.h> <gtest/gtest.h>)
    korvane_unity(${target}_tests)
    add_test(NAME ${target} COMMAND ${target}_tests --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES TIMEOUT 600)
  endif()
  if(KORVANE_FUZZ)
    korvane_fuzz_targets(${target} ${fuzz_sources})
  endif()
endfunction()

# With KORVANE_UNITY, a target's files compile in batches of eight. Names with internal linkage
# (anonymous namespaces, static functions) then share a batch with seven other files: they must
# be unique within the target, or a call may resolve to another file's helper.
function(korvane_unity target)
  if(KORVANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A file's own types reach the templates of the headers it includes; in a batch the file is no
    # longer the main file, and g++ would warn about each such use.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# One fuzzer executable per source, named after its path ("base/json/reader_fuzz.cpp" becomes
# fuzz_base_json_reader, so equal file names in two folders do not clash), listed in
# <build>/fuzz_targets.txt for scripts/fuzz as "<executable> <source>" lines.
function(korvane_fuzz_targets library)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REGEX REPLACE "_fuzz\\.cpp$" "" name ${rel})
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" name "fuzz_${name}")
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${library})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(korvane_fuzz ${name})
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${CMAKE_CURRENT_BINARY_DIR}/${name} ${src}\n")
  endforeach()
endfunction()
