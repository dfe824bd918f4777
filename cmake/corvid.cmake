# corvid_pkg(VAR module): the pkg-config package `module` as the imported
# target PkgConfig::VAR, looked up once by whichever folder first uses it.
function(corvid_pkg var module)
  if(NOT TARGET PkgConfig::${var})
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  endif()
endfunction()

# corvid_module(NAME [SINGLE_PROCESS] DEPS ... TEST_DEPS ...)
# Builds the folder's *.cpp (but *_test.cpp) as the static library corvid_<NAME>
# and its *_test.cpp files as the GoogleTest executable <NAME>_test.
# SINGLE_PROCESS runs that executable as one ctest entry (for shared peers).
#
# GoogleTest's headers cost about 3 s in every test file; they are
# precompiled once per build and shared by all test executables.
option(CORVID_PCH "Precompile GoogleTest's headers for the tests" ON)
function(corvid_gtest_pch target)
  if(NOT CORVID_PCH)
    return()
  endif()
  if(NOT TARGET corvid_gtest_pch)
    set(src ${CMAKE_BINARY_DIR}/corvid_gtest_pch.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// Precompiled GoogleTest headers only.\n")
    endif()
    add_library(corvid_gtest_pch OBJECT ${src})
    target_link_libraries(corvid_gtest_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(corvid_gtest_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM corvid_gtest_pch)
endfunction()

function(corvid_module name)
  cmake_parse_arguments(M "SINGLE_PROCESS" "" "DEPS;TEST_DEPS" ${ARGN})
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
  if(CORVID_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE corvid_${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      CORVID_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      CORVID_BINARY_DIR="${CMAKE_BINARY_DIR}")
    corvid_gtest_pch(${name}_test)
    if(M_SINGLE_PROCESS)
      # Tests that share servers started once per process run as one ctest
      # entry, so the servers start once rather than once per test.
      add_test(NAME ${name}_test COMMAND ${name}_test)
      set_tests_properties(${name}_test PROPERTIES LABELS "${name}" TIMEOUT 900)
    else()
      gtest_discover_tests(${name}_test
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${name}" TIMEOUT 600)
    endif()
  endif()
endfunction()

# Gives a test executable the path of the scripted restic stand-in
# (testing/fakerestic) as FAKE_RESTIC_PATH.
function(corvid_test_uses_fake_restic target)
  if(TARGET ${target})
    add_dependencies(${target} fake-restic)
    target_compile_definitions(${target} PRIVATE FAKE_RESTIC_PATH="$<TARGET_FILE:fake-restic>")
  endif()
endfunction()

# Gives a test executable the multi-call tool stand-in (testing/fakecmd) as
# FAKE_CMD_PATH and links its helper (testing/fakecmd/fakecmd.h).
function(corvid_test_uses_fake_cmd target)
  if(TARGET ${target})
    add_dependencies(${target} fake-cmd)
    target_link_libraries(${target} PRIVATE corvid_testing_fakecmd)
    target_compile_definitions(${target} PRIVATE FAKE_CMD_PATH="$<TARGET_FILE:fake-cmd>")
  endif()
endfunction()
