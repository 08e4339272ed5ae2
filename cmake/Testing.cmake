# add_gtest(NAME SOURCES src... LIBS lib...)
# A GoogleTest binary whose cases are registered with CTest one by one.
# Black-box tests find the programs of their own build folder
# (tests/support/child_process.cc); ROLLBOOK_BIN and KEEPSAKE_BIN override.
function(add_gtest name)
  if(NOT BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# Sources of a folder: every .cc but the tests (_test.cc) and `main.cc`.
function(library_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER all EXCLUDE REGEX "(_test|/main)\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(test_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*_test.cc)
  set(${out} ${all} PARENT_SCOPE)
endfunction()
