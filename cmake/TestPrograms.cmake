# How a test program is compiled.  Test programs wait on emulated boxes and
# scripted doubles far more than they compute, and most of their compile
# time went into GoogleTest's and the standard library's headers and into
# optimising test bodies that run once.  They are built without
# optimisation (line tables kept for failure reports and sanitizer traces),
# and the GoogleTest programs share one precompiled header of what nearly
# every test file includes.  The library, the emulator and the benchmarks
# keep -O2.  (The Qt Test programs are one file each: a header of their
# own would cost more than it saves.)
#
#   vendlink_test_program(<target> [QT])  QT: a Qt Test program

function(vendlink_test_compile_options target)
  target_compile_options(${target} PRIVATE ${VENDLINK_WARNINGS})
  if(VENDLINK_LEAN_TEST_BUILD)
    target_compile_options(${target} PRIVATE -O0 -g1)
    if(VENDLINK_SANITIZE STREQUAL "address")
      # UndefinedBehaviorSanitizer checks the code under test - the
      # library, the emulator and the firmware, the tools, the doubles in
      # tests/support - and not the test bodies, where it more than
      # doubled the compile time.  AddressSanitizer covers everything.
      target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
    endif()
  endif()
endfunction()

function(vendlink_test_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "QT" "" "")
  vendlink_test_compile_options(${target})
  if(arg_QT)
    return()
  endif()
  if(NOT TARGET vendlink_test_pch)
    # The header is built once, in a target of its own with the test
    # programs' options, and reused by each of them.
    set(source ${PROJECT_BINARY_DIR}/vendlink_test_pch.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// The test programs' precompiled header is built with this file.\n")
    endif()
    add_library(vendlink_test_pch OBJECT ${source})
    vendlink_test_compile_options(vendlink_test_pch)
    # Compiled as the programs' own files are (-fPIE), not as a library's.
    set_target_properties(vendlink_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(vendlink_test_pch PRIVATE -fPIE)
    target_link_libraries(vendlink_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(vendlink_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
      <deque> <functional> <memory> <mutex> <optional> <string> <thread> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM vendlink_test_pch)
endfunction()
