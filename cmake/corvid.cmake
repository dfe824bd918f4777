# corvid_pkg(VAR module): the pkg-config package `module` as the imported
# target PkgConfig::VAR, looked up once by whichever folder first uses it.
function(corvid_pkg var module)
  if(NOT TARGET PkgConfig::${var})
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  endif()
endfunction()

# corvid_module(NAME [SINGLE_PROCESS [SHARDS N]] DEPS ... TEST_DEPS ...
#               [TEST_GROUP GROUP STEM... ]...)
# Builds the folder's *.cpp (but *_test.cpp) as the static library corvid_<NAME>
# and its *_test.cpp files as the GoogleTest executable <NAME>_test.
# SINGLE_PROCESS runs that executable as one ctest entry (for shared peers);
# with SHARDS N as N entries, each a process that runs every Nth test
# (GoogleTest's sharding) with peers of its own, so that ctest runs them
# side by side and no one long process sets the test run's length.
# Each TEST_GROUP takes the files <STEM>_test.cpp out of <NAME>_test into an
# executable of their own, <NAME>_<GROUP>_test, built and run the same way
# (with SINGLE_PROCESS each starts its shared peers once, and ctest runs the
# groups side by side); <NAME>_test keeps the files no group names. Every
# test executable of the module is listed in <NAME>_TEST_TARGETS.
#
# Nearly all of a translation unit's compile time is parsing the standard
# library's headers (about 90,000 of the 100,000 lines an engine file
# preprocesses to), so the libraries share one precompiled set of them, and
# the test executables and the benchmarks one with GoogleTest's (and Google
# Benchmark's) headers added.
option(CORVID_PCH "Precompile the standard library's (and for the tests GoogleTest's) headers" ON)
# Off: the module tests' own sources are compiled without debug information
# whatever the build type says (the libraries, the programs and the test kit
# keep theirs). A failed assertion names its file and line all the same,
# and a sanitizer report the lines of the code under test; about a tenth of
# their compile time goes.
option(CORVID_TEST_LINE_TABLES "Compile the module tests' own sources with the build type's debug information" ON)
set(CORVID_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <tuple> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <tl/expected.hpp>)
# Whether target compiles with GoogleTest's definitions: it links GoogleTest,
# directly or through one of our libraries.
function(corvid_links_gtest target out)
  set(found OFF)
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(public ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS links public)
    if(lib MATCHES "^GTest::")
      set(found ON)
    elseif(TARGET ${lib} AND lib MATCHES "^corvid_")
      corvid_links_gtest(${lib} inner)
      if(inner)
        set(found ON)
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# corvid_pch(TARGET KIND): TARGET reuses the precompiled headers of KIND,
# "lib" (the standard library), "test" (that and GoogleTest's) or "bench"
# (those and Google Benchmark's). The headers are chosen once every target
# is known (corvid_apply_pch, at the end of the top folder): a target that
# links the engine or the service gets their headers as well.
function(corvid_pch target kind)
  if(NOT CORVID_PCH)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVID_PCH_USERS "${target}|${kind}")
endfunction()

# The corvid_* libraries target links, directly or through others, in out.
function(corvid_linked_modules target out)
  set(seen ${${out}})
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(public ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS links public)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib MATCHES "^corvid_" AND TARGET ${lib} AND NOT lib IN_LIST seen)
      list(APPEND seen ${lib})
      corvid_linked_modules(${lib} seen)
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The product headers that most sources of a target above the engine
# include (about four seconds of parsing in each unit): parsed once for all
# of them rather than in every unit. The service's tier holds the engine's.
# Measured, a tier for the data model alone saved what its own precompiling
# cost, and the benchmarks' few units above the engine gain nothing from a
# tier of the service's. g++ takes longer to precompile the two tiers (67 s)
# than its units then save (50 s), so only clang has them.
set(CORVID_PCH_TIERS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CORVID_PCH_TIERS api engine)
endif()
set(CORVID_PCH_TIER_engine [["engine/engine.h"]])
set(CORVID_PCH_TIER_api [["engine/engine.h"]] [["api/service.h"]])

function(corvid_apply_pch)
  get_property(users GLOBAL PROPERTY CORVID_PCH_USERS)
  foreach(user IN LISTS users)
    string(REPLACE "|" ";" user "${user}")
    list(GET user 0 target)
    list(GET user 1 kind)
    set(modules "")
    corvid_linked_modules(${target} modules)
    set(tier "")
    foreach(t IN LISTS CORVID_PCH_TIERS)
      if(corvid_${t} IN_LIST modules)
        set(tier ${t})
        break()
      endif()
    endforeach()
    if(kind STREQUAL "bench" AND tier STREQUAL "api")
      set(tier engine)
    endif()
    set(pch corvid_${kind}_pch)
    if(tier)
      set(pch corvid_${kind}_${tier}_pch)
    endif()
    if(NOT TARGET ${pch})
      set(src ${CMAKE_BINARY_DIR}/${pch}.cpp)
      if(NOT EXISTS ${src})
        file(WRITE ${src} "// Precompiled headers only.\n")
      endif()
      add_library(${pch} OBJECT ${src})
      target_link_libraries(${pch} PRIVATE tl::expected)
      set(headers ${CORVID_PCH_HEADERS})
      if(kind MATCHES "^(test|bench)$")
        target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gmock)
        list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
      endif()
      if(kind STREQUAL "bench")
        target_link_libraries(${pch} PRIVATE benchmark::benchmark)
        list(APPEND headers <benchmark/benchmark.h>)
      endif()
      if(tier)
        # For the headers' include folders and definitions; nothing of it
        # is linked, as nothing links these objects.
        target_link_libraries(${pch} PRIVATE corvid_${tier})
        list(APPEND headers ${CORVID_PCH_TIER_${tier}})
      endif()
      target_precompile_headers(${pch} PRIVATE ${headers})
      # A header whose time stamp changed but not its content (a package
      # reinstalled) would make clang refuse a header that ccache handed back.
      target_compile_options(${pch} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fpch-validate-input-files-content>)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fpch-validate-input-files-content>)
  endforeach()
endfunction()

# g++ 12 at -O3 (the release preset) sees impossible sizes in the
# std::string copies it inlines into test code's text building (the tests,
# the test kit and the benchmarks) and warns; the programs' own code does not trip it, and
# ASan runs the tests.
function(corvid_test_warnings target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds>)
endfunction()

# Test code beside the module tests (the test kit, the benchmarks): the
# tests' warnings, and the precompiled headers of KIND where it links
# GoogleTest (whose definitions those headers were compiled with), else the
# libraries'.
function(corvid_test_code target kind)
  corvid_test_warnings(${target})
  corvid_links_gtest(${target} with_gtest)
  if(with_gtest)
    corvid_pch(${target} ${kind})
  else()
    corvid_pch(${target} lib)
  endif()
endfunction()

# One GoogleTest executable of a module's tests (see corvid_module).
function(corvid_module_test module target single_process shards test_deps)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE corvid_${module} ${test_deps} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    CORVID_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVID_BINARY_DIR="${CMAKE_BINARY_DIR}")
  corvid_pch(${target} test)
  corvid_test_warnings(${target})
  if(NOT CORVID_TEST_LINE_TABLES)
    target_compile_options(${target} PRIVATE -g0)
  endif()
  if(single_process AND shards GREATER 1)
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      math(EXPR n "${i} + 1")
      set(name ${target}_${n}of${shards})
      add_test(NAME ${name} COMMAND ${target})
      # The long entries first, where no earlier run's times tell ctest.
      set_tests_properties(${name} PROPERTIES LABELS "${module}" TIMEOUT 900 COST 200
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  elseif(single_process)
    # Tests that share servers started once per process run as one ctest
    # entry, so the servers start once rather than once per test.
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "${module}" TIMEOUT 900 COST 100)
  else()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${module}" TIMEOUT 600)
  endif()
endfunction()

function(corvid_module name)
  # TEST_GROUP may come more than once: its words go into groups here, the
  # rest to cmake_parse_arguments.
  set(args "")
  set(groups "")
  set(state "")  # "", GROUP (its name next) or STEMS (of group `group`)
  foreach(word ${ARGN})
    if(word STREQUAL "TEST_GROUP")
      set(state GROUP)
    elseif(word MATCHES "^(SINGLE_PROCESS|SHARDS|DEPS|TEST_DEPS)$")
      set(state "")
      list(APPEND args ${word})
    elseif(state STREQUAL "GROUP")
      if(word IN_LIST groups)
        message(FATAL_ERROR "${name}: test group ${word} given twice")
      endif()
      list(APPEND groups ${word})
      set(group ${word})
      set(group_${group} "")
      set(state STEMS)
    elseif(state STREQUAL "STEMS")
      list(APPEND group_${group} ${word})
    else()
      list(APPEND args ${word})
    endif()
  endforeach()
  cmake_parse_arguments(M "SINGLE_PROCESS" "SHARDS" "DEPS;TEST_DEPS" ${args})
  if(NOT M_SHARDS)
    set(M_SHARDS 1)
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(f ${all_sources})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  add_library(corvid_${name} STATIC ${sources})
  target_include_directories(corvid_${name} PUBLIC ${CMAKE_SOURCE_DIR}/internal)
  target_link_libraries(corvid_${name} PUBLIC ${M_DEPS})
  corvid_pch(corvid_${name} lib)
  set(targets "")
  if(CORVID_BUILD_TESTS AND tests)
    foreach(group ${groups})
      set(files "")
      foreach(stem ${group_${group}})
        set(f ${CMAKE_CURRENT_SOURCE_DIR}/${stem}_test.cpp)
        if(NOT f IN_LIST tests)
          message(FATAL_ERROR "${name}: test group ${group} names ${stem}_test.cpp, which is missing or in another group")
        endif()
        list(REMOVE_ITEM tests ${f})
        list(APPEND files ${f})
      endforeach()
      corvid_module_test(${name} ${name}_${group}_test "${M_SINGLE_PROCESS}" ${M_SHARDS} "${M_TEST_DEPS}" ${files})
      list(APPEND targets ${name}_${group}_test)
    endforeach()
    if(tests)
      corvid_module_test(${name} ${name}_test "${M_SINGLE_PROCESS}" ${M_SHARDS} "${M_TEST_DEPS}" ${tests})
      list(APPEND targets ${name}_test)
    endif()
  endif()
  set(${name}_TEST_TARGETS ${targets} PARENT_SCOPE)
endfunction()

# Gives test executables the path of the scripted restic stand-in
# (testing/fakerestic) as FAKE_RESTIC_PATH.
function(corvid_test_uses_fake_restic)
  foreach(target ${ARGN})
    if(TARGET ${target})
      add_dependencies(${target} fake-restic)
      target_compile_definitions(${target} PRIVATE FAKE_RESTIC_PATH="$<TARGET_FILE:fake-restic>")
    endif()
  endforeach()
endfunction()

# Gives test executables the multi-call tool stand-in (testing/fakecmd) as
# FAKE_CMD_PATH and links its helper (testing/fakecmd/fakecmd.h).
function(corvid_test_uses_fake_cmd)
  foreach(target ${ARGN})
    if(TARGET ${target})
      add_dependencies(${target} fake-cmd)
      target_link_libraries(${target} PRIVATE corvid_testing_fakecmd)
      target_compile_definitions(${target} PRIVATE FAKE_CMD_PATH="$<TARGET_FILE:fake-cmd>")
    endif()
  endforeach()
endfunction()
