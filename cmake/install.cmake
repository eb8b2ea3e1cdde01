# Installing: the libraries an engine project links, with their public headers under
# include/launcher and a package config: find_package(launcher CONFIG REQUIRED) gives
# launcher::launch (the launch logic with its engine stand-in, platform interfaces and formats);
# with COMPONENTS desktop also launcher::desktop (the libcurl client, POSIX files, file
# preferences, the LuaJIT runtime, the no-op SDK bridge and video). The tools `launcher` and
# `mirror`, and the demo app under share/launcher/app, which CPack packs as Debian packages.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(LAUNCHER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/launcher)
install(TARGETS formats engine platform launch EXPORT launcherTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS atomic_file zstd_patch platform_desktop EXPORT launcherDesktopTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# Headers that only a library's own sources (and its tests) include; no public header reaches
# them, so they stay out of the installed tree.
set(LAUNCHER_INTERNAL_HEADERS
  launch/json_text.h launch/screen_config.h launch/script_modules.h launch/signed_documents.h
  launch/text.h launch/url_path.h launch/version_gate.h
  platform/desktop/lua_patterns.h platform/desktop/no_follow.h)
set(internal_patterns)
foreach(header ${LAUNCHER_INTERNAL_HEADERS})
  string(REPLACE "." "\\." header_regex "${header}")
  list(APPEND internal_patterns REGEX "/launcher/${header_regex}$" EXCLUDE)
endforeach()
foreach(library formats engine platform launch platform/desktop)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${library}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development ${internal_patterns})
endforeach()

install(EXPORT launcherTargets NAMESPACE launcher:: DESTINATION ${LAUNCHER_CMAKE_DIR} COMPONENT development)
install(EXPORT launcherDesktopTargets NAMESPACE launcher:: DESTINATION ${LAUNCHER_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/launcherConfig.cmake.in
  ${PROJECT_BINARY_DIR}/launcherConfig.cmake INSTALL_DESTINATION ${LAUNCHER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/launcherConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/launcherConfig.cmake ${PROJECT_BINARY_DIR}/launcherConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/FindLuaJIT.cmake ${PROJECT_SOURCE_DIR}/cmake/FindLibZip.cmake
  DESTINATION ${LAUNCHER_CMAKE_DIR} COMPONENT development)

# The demo app, where an installed `launcher` looks for an app root when none is given.
install(DIRECTORY ${LAUNCHER_APP_ROOT}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/launcher/app COMPONENT demo)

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
