# The install layout: the app's self-contained tree at VELLUMO_INSTALL_ROOT (each program at the
# install path the code-identity settings name), and the desktop's menu entry, icons and command
# under CMAKE_INSTALL_PREFIX. Each CMakeLists installs what it builds; the identity manifest of the
# installed programs and the package come last (VellumoPackage.cmake).
include(GNUInstallDirs)

# Whatever the installer's umask: a folder others could write would let them plant a library in
# the processor's $ORIGIN. Files get 0644, programs 0755 (install()'s own defaults).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A file, relative to the app's folder, that only the package ships: the app leaves an install
# that holds it to the package manager.
set(VELLUMO_PACKAGE_MARKER "resources/installed-by-package")

# vellumo_install_program(<target> <install path>): installs <target> at <install path>, which
# must end in the target's own file name (the identity check compares real paths).
function(vellumo_install_program target install_path)
  cmake_path(GET install_path FILENAME name)
  cmake_path(GET install_path PARENT_PATH folder)
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  if(NOT name STREQUAL output)
    message(FATAL_ERROR "${install_path} must end in ${output}, the file name of the program installed there")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION "${folder}")
endfunction()
