# kyv_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [PROPERTIES <ctest properties...>]
#               [TSAN_CASES <gtest filter>])
#
# Builds one GoogleTest executable into build/tests and registers each of its
# cases with CTest. PROPERTIES are passed to every discovered case (for example
# RESOURCE_LOCK or TIMEOUT). The cases of a program named in KYV_THREADED_TESTS
# get the label "threads". Under KYV_TSAN every case stops at the first report
# of the thread sanitizer, also in a child process (forked, or a program it
# runs), whose exit status then tells the test; TSAN_CASES, when given, names
# the only cases registered there (a --gtest_filter pattern).
function(kyv_add_gtest name)
  if(NOT KYV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TSAN_CASES" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads kyv_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KYV_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    KYV_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    KYV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(name IN_LIST KYV_THREADED_TESTS)
    list(APPEND ARG_PROPERTIES LABELS threads)
  endif()
  set(filter)
  if(KYV_TSAN)
    list(APPEND ARG_PROPERTIES ENVIRONMENT TSAN_OPTIONS=halt_on_error=1)
    if(ARG_TSAN_CASES)
      set(filter TEST_FILTER ${ARG_TSAN_CASES})
    endif()
  endif()
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter})
  endif()
endfunction()

# kyv_use_cli11(<target> SOURCES <files...>)
#
# Links CLI11 into <target>. g++ 12 reports false null dereferences inside
# CLI11's inlined string helpers; the warning is turned off for the given
# sources (those that include CLI11), for g++ only.
function(kyv_use_cli11 target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  target_link_libraries(${target} PRIVATE CLI11::CLI11)
  set_source_files_properties(${ARG_SOURCES} PROPERTIES
    COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-null-dereference>")
endfunction()
