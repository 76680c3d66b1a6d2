# Test suites: the *_test.cpp files of one folder under a component's tests folder make one
# GoogleTest program, named after the folder's path without its "tests" parts
# (processor/tests/process_media -> processor_process_media_tests); every case is a CTest entry of
# its own, found when CTest runs (so the build runs no test program). Each CMakeLists keeps its
# test part inside if(BUILD_TESTING).
if(BUILD_TESTING)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# vellumo_test_program(<out-var> <folder>): the program that holds the tests of <folder>.
function(vellumo_test_program out folder)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${folder}")
  string(REPLACE "/" ";" parts "${relative}")
  list(REMOVE_ITEM parts tests)
  list(JOIN parts "_" name)
  set(${out} "${name}_tests" PARENT_SCOPE)
endfunction()

# vellumo_add_tests(<label> <dir> [OPENCV] LIBS <targets...>): OPENCV when the tests' units use it,
# so it joins their precompiled headers. The programs of one call are built with the same flags, so
# they share the first one's precompiled headers.
function(vellumo_add_tests label dir)
  cmake_parse_arguments(ARG "OPENCV" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  set(folders "")
  foreach(src IN LISTS test_sources)
    get_filename_component(folder "${src}" DIRECTORY)
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(pch_owner "")
  foreach(folder IN LISTS folders)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
    vellumo_test_program(target "${folder}")
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} vellumo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    if(pch_owner)
      vellumo_precompile(${target} REUSE_FROM ${pch_owner})
    else()
      set(opencv "")
      if(ARG_OPENCV)
        set(opencv OPENCV)
      endif()
      vellumo_precompile(${target} JSON GTEST ${opencv})
      set(pch_owner ${target})
    endif()
    gtest_discover_tests(${target}
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES LABELS "${label}" TIMEOUT 300
        # Uploaded overlays land in the build tree, never beside the checkout's assets.
        ENVIRONMENT "OVERLAYS_CUSTOM_DIR=${PROJECT_BINARY_DIR}/testing/overlays/custom"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
