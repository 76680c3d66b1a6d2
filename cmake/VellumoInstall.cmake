# The install layout: the app's self-contained tree at VELLUMO_INSTALL_ROOT (each program at the
# install path the code-identity settings name), and the desktop's menu entry, icons and command
# under CMAKE_INSTALL_PREFIX. Each CMakeLists installs what it builds; the identity manifest of the
# installed programs and the package come last (VellumoPackage.cmake).
include(GNUInstallDirs)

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
