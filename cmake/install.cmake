# Installing: the libraries an engine project links, with their public headers under
# include/launcher and a package config: find_package(launcher CONFIG REQUIRED) gives
# launcher::launch (the launch logic with its engine stand-in, platform interfaces and formats);
# with COMPONENTS desktop also launcher::desktop (the libcurl client, POSIX files, file
# preferences, the LuaJIT runtime, the no-op SDK bridge and video). The tools `launcher` and
# `mirror`, and the demo app under share/launcher/app, which CPack packs as Debian packages.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(LAUNCHER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/launcher)
set(LAUNCHER_LAUNCH_LIBRARIES launcher_formats launcher_engine launcher_platform launcher_launch_core
  launcher_launch_scene launcher_launch_trust launcher_launch_release launcher_launch_run launcher_launch_client
  launcher_launch)
set(LAUNCHER_DESKTOP_LIBRARIES launcher_atomic_file launcher_zstd_patch launcher_desktop)
install(TARGETS ${LAUNCHER_LAUNCH_LIBRARIES} EXPORT launcherTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS ${LAUNCHER_DESKTOP_LIBRARIES} EXPORT launcherDesktopTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# The C interface: liblauncher.so.1 in its own runtime package, the header and the link name in
# the -dev package.
install(TARGETS launcher_c LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/src/capi/include/launcher/launcher_c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/launcher
  COMPONENT development)
install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:launcher_c>\" COMMAND_ERROR_IS_FATAL ANY)"
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/liblauncher1/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME liblauncher1 COMPONENT runtime)
# The static libraries ship without their debug information (as Debian strips them); the tools'
# own debug information is in launcher-tools-dbgsym.
foreach(library ${LAUNCHER_LAUNCH_LIBRARIES} ${LAUNCHER_DESKTOP_LIBRARIES})
  install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug --remove-section=.comment --enable-deterministic-archives
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${library}>\" COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT development)
endforeach()

# Headers that only a library's own sources (and its tests) include; no public header reaches
# them, so they stay out of the installed tree.
set(LAUNCHER_INTERNAL_HEADERS
  launch/core/json_text.h launch/trust/key_rotation.h launch/scene/screen_config.h launch/client/script_modules.h
  launch/core/text.h launch/core/url_path.h launch/version_gate.h
  platform/desktop/lua_patterns.h platform/desktop/no_follow.h platform/desktop/file_offset.h)
set(internal_patterns)
foreach(header ${LAUNCHER_INTERNAL_HEADERS})
  string(REPLACE "." "\\." header_regex "${header}")
  list(APPEND internal_patterns REGEX "/launcher/${header_regex}$" EXCLUDE)
endforeach()
foreach(library formats engine platform launch/core launch/scene launch/trust launch/release launch/run launch/client
    launch platform/desktop)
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
# The installed tools are stripped; their debug information is the component "debug", found by
# build id below lib/debug (the package launcher-tools-dbgsym).
find_program(LAUNCHER_READELF NAMES readelf REQUIRED)
foreach(tool launcher mirror)
  install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${tool}\" COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT tools)
  install(CODE "set(BINARY \"$<TARGET_FILE:${tool}>\")
    set(DEBUG_DIR \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug\")
    set(OBJCOPY \"${CMAKE_OBJCOPY}\")
    set(READELF \"${LAUNCHER_READELF}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/split_debug_info.cmake\")" COMPONENT debug)
endforeach()

# The Debian packages: one per component, each with its copyright file and changelog; the tools
# with their manual pages.
set(LAUNCHER_PACKAGES tools=launcher-tools debug=launcher-tools-dbgsym development=liblauncher-dev demo=launcher-demo)
list(APPEND LAUNCHER_PACKAGES runtime=liblauncher1)
set(LAUNCHER_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
# Compressed as Debian wants them (gzip -9n: no name or time stamp, so the same bytes every build).
function(gzip_for_package source out)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(MAKE_DIRECTORY ${packaging_out})
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${out} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
gzip_for_package(${LAUNCHER_PACKAGING_DIR}/changelog ${packaging_out}/changelog.gz)
foreach(page launcher.1 mirror.1)
  gzip_for_package(${LAUNCHER_PACKAGING_DIR}/man/${page} ${packaging_out}/${page}.gz)
  install(FILES ${packaging_out}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
foreach(entry ${LAUNCHER_PACKAGES})
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  install(FILES ${LAUNCHER_PACKAGING_DIR}/copyright ${packaging_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools debug development demo)
list(APPEND CPACK_COMPONENTS_ALL runtime)
set(CPACK_PACKAGE_NAME launcher)
set(CPACK_PACKAGE_VENDOR "Launcher Maintainers")
set(CPACK_PACKAGE_CONTACT "Launcher Maintainers <maintainers@launcher.example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://launcher.example.org/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE launcher)
# Labelled with the target's architecture (a cross build's packages are not the host's).
if(LAUNCHER_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LAUNCHER_DEB_ARCH})
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME launcher-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# The labels' Traditional Chinese font, which fontconfig finds; without it the tips are boxes.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "fonts-wqy-microhei")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "launcher-demo")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "start-up launcher and hot updater of a mobile game, desktop host
The start-up launcher of a landscape mobile game with Traditional Chinese
texts, run on a desktop: splash pictures, intro video and loading screen;
the server configuration from one of several hosts; the app and resource
version decision; the parallel download of every changed resource file with
progress, speed and tips; and the hand-over to the game client, a LuaJIT
program loaded from zip script archives.
.
This package holds the desktop host `launcher', which runs one launch in a
window, in the terminal or headless with screenshots, and `mirror', which
publishes, signs and serves resource updates for it.")

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME launcher-tools-dbgsym)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "launcher-tools (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEBUG_DESCRIPTION "debug symbols for launcher-tools
The debug information of the stripped `launcher' and `mirror' of
launcher-tools, below /usr/lib/debug/.build-id, where a debugger finds it
by each binary's build id.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liblauncher-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# What the static libraries link against, for a project that links them.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libssl-dev, zlib1g-dev, libcurl4-openssl-dev, libluajit-5.1-dev, libzip-dev, libzstd-dev, liblauncher1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "start-up launcher and hot updater of a mobile game, library
The launch logic of a mobile game's start-up launcher and hot updater as
static libraries, for an engine that runs a launch from its own main loop
and draws it with its own renderer.
.
This package holds launcher::launch (the launch logic with its engine
stand-in, platform interfaces and formats) and launcher::desktop (a libcurl
HTTP client, POSIX files, file preferences, a LuaJIT script runtime and
no-op SDK bridge and video), their public headers under
/usr/include/launcher and the CMake package: find_package(launcher CONFIG
REQUIRED COMPONENTS desktop).")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liblauncher1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only liblauncher1 holds a shared library
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${LAUNCHER_PACKAGING_DIR}/liblauncher1/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "start-up launcher and hot updater of a mobile game, C interface
The launch of a mobile game's start-up launcher and hot updater behind one
small C interface, for hosts that are not C++: a phone app's Java or Kotlin
through JNI, Swift or Objective-C, or a game engine's own language. The
host hands in its settings, folders and callbacks (alerts, network, device
facts, trace) and steps the launch from its frame loop or runs it on a
thread of its own.")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME launcher-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_DEMO_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEMO_DESCRIPTION "start-up launcher and hot updater of a mobile game, demo app
The demo app of the game's start-up launcher: the packaged pictures, the
loading animation, a two-second intro video, the settings and the script
archives of a demo game client that prints what the launcher handed over.
.
It is installed as /usr/share/launcher/app, where `launcher' looks for its
app when no --app-root is given.")
include(CPack)
