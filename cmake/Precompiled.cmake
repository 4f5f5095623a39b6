# Precompiled headers. The JSON library, fmt, the HTTP layer and GoogleTest
# are read by most translation units and cost seconds each to parse, so two
# precompiled headers are built once and reused: core_pch by the libraries,
# test_pch by the test programs. A target that reuses one must compile with
# the same options and macros (the compiler refuses the header otherwise, an
# error with -Werror): every library and test program does, except platform,
# which compiles with the Redis and Modbus libraries' own flags and goes
# without.
option(USE_PCH "Build with precompiled headers" ON)

set(core_pch_headers <nlohmann/json.hpp> <fmt/format.h> [["platform/http.hpp"]])

if(USE_PCH)
  # A header the compiler cannot use for one source is only a lost saving:
  # that source reads the headers itself, and the build goes on.
  add_compile_options(-Wno-error=invalid-pch)
  add_library(core_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_include_directories(core_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(core_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(core_pch PRIVATE ${core_pch_headers})
endif()

# use_core_pch(<target>): the target's sources start from core_pch.
function(use_core_pch target)
  if(USE_PCH)
    target_precompile_headers(${target} REUSE_FROM core_pch)
  endif()
endfunction()

# make_test_pch(): the test programs' header, made once the test-support
# library exists.
function(make_test_pch)
  if(USE_PCH AND NOT TARGET test_pch)
    add_library(test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(test_pch PRIVATE testsupport nlohmann_json::nlohmann_json
                          GTest::gmock GTest::gtest_main)
    target_precompile_headers(test_pch PRIVATE ${core_pch_headers} <gtest/gtest.h>)
  endif()
endfunction()

function(use_test_pch target)
  if(USE_PCH)
    make_test_pch()
    target_precompile_headers(${target} REUSE_FROM test_pch)
  endif()
endfunction()
