# Run by CPack once it has staged the install: adds the marker that only the package ships,
# readable by all whatever the packager's umask.
set(marker "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_VELLUMO_PACKAGE_MARKER}")
file(WRITE "${marker}" "Installed by the ${CPACK_PACKAGE_NAME} package: its package manager updates it.\n")
file(CHMOD "${marker}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
