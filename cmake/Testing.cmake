# add_test_dir(<prefix> <dir> LIBS <libs...>)
# Every <dir>/*_test.cpp becomes one test program <prefix>_<name> whose test
# cases are named <prefix>.<Suite>.<Case>. The label
# comes from the file name: *_redis_test.cpp -> redis, *_e2e_test.cpp -> e2e,
# everything else -> unit.
function(add_test_dir prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} testsupport GTest::gmock GTest::gtest_main)
    if(name MATCHES "_redis_test$")
      set(label redis)
    elseif(name MATCHES "_e2e_test$")
      set(label e2e)
    else()
      set(label unit)
    endif()
    # Test names carry the program's prefix ("slotd.Pool.Reconnects..."), so
    # `ctest -R slotd` selects one program's tests.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${prefix}."
      PROPERTIES LABELS ${label} TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endfunction()

# embed_file(<target> <input> <symbol>): turns a file into a C++ byte array
# available as `extern const std::string_view <symbol>;`.
function(embed_file target input symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
