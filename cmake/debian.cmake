# What Debian says of the target: its architecture (LAUNCHER_DEB_ARCH, which labels the packages)
# and the hardening its build flags ask for.

# The Debian architecture of the target, from the compiler's multiarch folder, not the host's.
set(LAUNCHER_DEB_ARCH "")
if(CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -q DEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_VARIABLE LAUNCHER_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# dpkg-buildflags with hardening=+all for that architecture: stack protector, fortified libc
# calls, format-security errors, relocations read-only and bound at start. Optimisation, debug
# level and path maps stay the build type's own. Off for sanitizer, fuzzing and Debug builds:
# _FORTIFY_SOURCE needs the optimiser, and the sanitizers check more than it does.
option(LAUNCHER_DEBIAN_BUILDFLAGS "Compile and link with the hardening flags of dpkg-buildflags" ON)
find_program(LAUNCHER_DPKG_BUILDFLAGS dpkg-buildflags)
if(LAUNCHER_DEBIAN_BUILDFLAGS AND LAUNCHER_DPKG_BUILDFLAGS AND NOT LAUNCHER_SANITIZE AND NOT LAUNCHER_FUZZ
    AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(environment DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(LAUNCHER_DEB_ARCH)
    list(APPEND environment DEB_HOST_ARCH=${LAUNCHER_DEB_ARCH})
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${LAUNCHER_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g.*|-O.*|-f(file|debug|macro)-prefix-map=.*)$")
    set(LAUNCHER_DEB_${kind} ${flags})
  endforeach()
  add_compile_options(${LAUNCHER_DEB_CPPFLAGS} ${LAUNCHER_DEB_CXXFLAGS})
  add_link_options(${LAUNCHER_DEB_LDFLAGS})
endif()

# Libraries go to the multiarch folder (lib/<triplet>, /usr/lib/<triplet> in the packages), which
# GNUInstallDirs picks by itself only when configured with the install prefix /usr.
if(CMAKE_LIBRARY_ARCHITECTURE AND (NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR "$CACHE{CMAKE_INSTALL_LIBDIR}" STREQUAL "lib"))
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/<multiarch>)" FORCE)
endif()
