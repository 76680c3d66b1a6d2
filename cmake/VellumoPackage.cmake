# Included after every other install rule. The identity manifest is written last, by the one
# writer, for the files just installed: under DESTDIR (a packager's staging folder) it hashes the
# staged files and names their final paths. Then the Debian package of the same install, and the
# test of a staged install.
install(CODE "
  set(identity_manifest_command \"$<TARGET_FILE:vellumo-identity-manifest>\")
  if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
    list(APPEND identity_manifest_command --staging-root \"\$ENV{DESTDIR}\")
  endif()
  execute_process(COMMAND \${identity_manifest_command} RESULT_VARIABLE written OUTPUT_VARIABLE manifest
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT written EQUAL 0)
    message(FATAL_ERROR \"The code-identity manifest of the installed programs could not be written.\")
  endif()
  message(STATUS \"Installing: \${manifest}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"${VELLUMO_IDENTITY_MANIFEST_PATH}\")")

# cpack -G DEB in the build folder. The package lays out the same tree at the same absolute path
# as the install, so CPack stages it through DESTDIR; the libraries it needs come from dpkg-shlibdeps (the bundled
# ONNX Runtime is found through the processor's $ORIGIN), the programs it starts are named here.
set(CPACK_PACKAGE_NAME vellumo)
set(CPACK_PACKAGE_VENDOR "Vellumo")
set(CPACK_PACKAGE_CONTACT "Vellumo maintainers <maintainers@vellumo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hides faces, people and licence plates in photos, videos and live camera streams")
# The app's one version, which About and the update check show; the processor keeps its own.
set(app_config "${PROJECT_SOURCE_DIR}/shell/src/host/app_config.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${app_config}")
file(STRINGS "${app_config}" app_version REGEX "kAppVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kAppVersion = \"([^\"]+)\".*" "\\1" app_version "${app_version}")
if(NOT app_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "${app_config} names no app version")
endif()
set(CPACK_PACKAGE_VERSION "${app_version}")
# A package's menu entry, icons and command belong under /usr, never /usr/local.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
# The camera reaches other applications through PipeWire; the window plays H.264 videos through
# GStreamer.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire, wireplumber, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
# Only the package ships the marker, so the app leaves an install of it to the package manager.
set(CPACK_VELLUMO_PACKAGE_MARKER "${VELLUMO_APP_INSTALL_DIR}/${VELLUMO_PACKAGE_MARKER}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/VellumoPackageMarker.cmake")
include(CPack)

if(BUILD_TESTING)
add_test(NAME install_tree_staged_for_a_package
  COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_LIST_DIR}/tests/staged_install_test.py" "${CMAKE_COMMAND}"
          "${CMAKE_CPACK_COMMAND}" "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
set_tests_properties(install_tree_staged_for_a_package PROPERTIES LABELS install TIMEOUT 900)
add_test(NAME install_build_without_tests_makes_only_what_it_installs
  COMMAND /usr/bin/python3 -B "${CMAKE_CURRENT_LIST_DIR}/tests/build_without_tests_test.py" "${CMAKE_COMMAND}"
          "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
set_tests_properties(install_build_without_tests_makes_only_what_it_installs PROPERTIES LABELS install TIMEOUT 300)
endif()
