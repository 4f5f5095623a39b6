# add_test_dir(<prefix> <dir> LIBS <libs...> [PROGRAMS <programs...>])
# The *_test.cpp files of <dir> become at most three test programs, one per
# label: <prefix>_unit_tests, <prefix>_redis_tests (*_redis_test.cpp: they
# need the redis-server the harness starts) and <prefix>_e2e_tests
# (*_e2e_test.cpp: they spawn built programs, which they depend on). Test
# cases are named <prefix>.<Suite>.<Case>, so `ctest -R slotd` selects one
# program's tests. Few executables keep linking cheap as the code grows.
function(add_test_dir prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS;PROGRAMS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(unit_sources "")
  set(redis_sources "")
  set(e2e_sources "")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    if(name MATCHES "_redis_test$")
      list(APPEND redis_sources ${src})
    elseif(name MATCHES "_e2e_test$")
      list(APPEND e2e_sources ${src})
    else()
      list(APPEND unit_sources ${src})
    endif()
  endforeach()
  foreach(label unit redis e2e)
    if(NOT ${label}_sources)
      continue()
    endif()
    set(target ${prefix}_${label}_tests)
    add_executable(${target} ${${label}_sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} testsupport GTest::gmock GTest::gtest_main)
    use_test_pch(${target})
    if(label STREQUAL "e2e")
      foreach(prog ${ARG_PROGRAMS})
        add_dependencies(${target} ${prog})
      endforeach()
    endif()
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

# add_program(<name> LIBS <libs...> [WEB <file> <symbol> ...]
#             [TEST_LIBS <libs...>] [E2E_PROGRAMS <programs...>])
# Declares one program of the project from its folder: every src/**/*.cpp
# but src/main.cpp becomes the library <name>_core (what the tests link),
# each WEB file an embedded byte array in it, src/main.cpp the executable,
# and tests/ its test programs. The end-to-end tests depend on the program
# itself and on every program named in E2E_PROGRAMS (the peers they start).
function(add_program name)
  cmake_parse_arguments(ARG "" "" "LIBS;WEB;TEST_LIBS;E2E_PROGRAMS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  list(REMOVE_ITEM sources ${dir}/src/main.cpp)
  add_library(${name}_core STATIC ${sources})
  target_include_directories(${name}_core PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_core PUBLIC ${ARG_LIBS})
  use_core_pch(${name}_core)
  set(web ${ARG_WEB})
  list(LENGTH web n)
  while(n GREATER 1)
    list(POP_FRONT web file symbol)
    embed_file(${name}_core ${dir}/${file} ${symbol})
    list(LENGTH web n)
  endwhile()
  add_executable(${name} ${dir}/src/main.cpp)
  target_link_libraries(${name} PRIVATE ${name}_core)
  if(EXISTS ${dir}/tests)
    add_test_dir(${name} ${dir}/tests LIBS ${name}_core ${ARG_TEST_LIBS}
      PROGRAMS ${name} ${ARG_E2E_PROGRAMS})
  endif()
endfunction()
