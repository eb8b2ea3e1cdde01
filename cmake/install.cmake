# Installing: the libraries an engine project links (formats, engine, platform, launch) with their
# headers under include/launcher and a package config, so the project does
# find_package(launcher CONFIG REQUIRED) and links launcher::launch; and the tools `launcher` and
# `mirror`, which CPack packs as a Debian package.
include(CMakePackageConfigHelpers)

set(LAUNCHER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/launcher)
install(TARGETS formats engine platform launch EXPORT launcherTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
foreach(library formats engine platform launch)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${library}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
endforeach()
install(EXPORT launcherTargets NAMESPACE launcher:: DESTINATION ${LAUNCHER_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/launcherConfig.cmake.in
  ${PROJECT_BINARY_DIR}/launcherConfig.cmake INSTALL_DESTINATION ${LAUNCHER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/launcherConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/launcherConfig.cmake ${PROJECT_BINARY_DIR}/launcherConfigVersion.cmake
  DESTINATION ${LAUNCHER_CMAKE_DIR} COMPONENT development)

install(TARGETS launcher mirror RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools)
set(CPACK_PACKAGE_NAME launcher)
set(CPACK_PACKAGE_VENDOR "launcher")
set(CPACK_PACKAGE_CONTACT "launcher maintainers <launcher@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Start-up launcher and hot updater: the desktop host and the mirror tool")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME launcher-tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
include(CPack)
