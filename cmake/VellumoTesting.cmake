# Test suites: every *_test.cpp under a component's tests folder becomes one GoogleTest program
# in CTest, named after its path (tests/process_media/video_test.cpp -> processor_process_media_video_test).
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# vellumo_add_tests(<prefix> <dir> LIBS <targets...>)
function(vellumo_add_tests prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src IN LISTS test_sources)
    file(RELATIVE_PATH relative "${dir}" "${src}")
    string(REGEX REPLACE "\\.cpp$" "" name "${relative}")
    string(REPLACE "/" "_" name "${name}")
    set(target "${prefix}_${name}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} vellumo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES LABELS "${prefix}" TIMEOUT 300
        # Uploaded overlays land in the build tree, never beside the checkout's assets.
        ENVIRONMENT "OVERLAYS_CUSTOM_DIR=${PROJECT_BINARY_DIR}/testing/overlays/custom"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
