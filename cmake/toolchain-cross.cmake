# A cross build for another Debian architecture, with Debian's cross compilers (crossbuild-essential-*)
# and that architecture's multiarch -dev packages (libfoo-dev:arm64 beside libfoo-dev); what the build
# and the tests run of the target's programs goes through qemu-user (binfmt_misc registers it for
# the whole system; CMAKE_CROSSCOMPILING_EMULATOR names it for add_test and try_run too).
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-cross.cmake -DLAUNCHER_ARCH=armhf
#
# LAUNCHER_ARCH is a Debian architecture: arm64, armhf or i386 (also read from the environment).
# scripts/install-deps.sh ARCH installs what one of them needs.

if(NOT LAUNCHER_ARCH AND DEFINED ENV{LAUNCHER_ARCH})
  set(LAUNCHER_ARCH "$ENV{LAUNCHER_ARCH}")
endif()
if(NOT LAUNCHER_ARCH)
  message(FATAL_ERROR "toolchain-cross.cmake: set LAUNCHER_ARCH to arm64, armhf or i386")
endif()
# try_compile projects read this file again; they see the architecture only when it is forwarded.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_ARCH)

# Debian architecture -> compiler prefix, multiarch folder, processor, qemu-user program.
if(LAUNCHER_ARCH STREQUAL "arm64")
  set(prefix aarch64-linux-gnu)
  set(multiarch aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(qemu qemu-aarch64-static)
elseif(LAUNCHER_ARCH STREQUAL "armhf")
  set(prefix arm-linux-gnueabihf)
  set(multiarch arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(qemu qemu-arm-static)
elseif(LAUNCHER_ARCH STREQUAL "i386")
  set(prefix i686-linux-gnu)
  set(multiarch i386-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR i686)
  set(qemu qemu-i386-static)
else()
  message(FATAL_ERROR "toolchain-cross.cmake: unknown LAUNCHER_ARCH '${LAUNCHER_ARCH}' (arm64, armhf or i386)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${prefix}-gcc)
set(CMAKE_CXX_COMPILER ${prefix}-g++)
# Libraries and package configs in /usr/lib/<multiarch> come first, so no host library is linked.
set(CMAKE_LIBRARY_ARCHITECTURE ${multiarch})
set(LAUNCHER_MULTIARCH ${multiarch})

# An x86-64 kernel runs i386 programs itself; every other target goes through qemu-user.
execute_process(COMMAND uname -m OUTPUT_VARIABLE host_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT (LAUNCHER_ARCH STREQUAL "i386" AND host_machine STREQUAL "x86_64"))
  find_program(LAUNCHER_QEMU ${qemu})
  if(NOT LAUNCHER_QEMU)
    message(FATAL_ERROR "toolchain-cross.cmake: no ${qemu} (scripts/install-deps.sh ${LAUNCHER_ARCH})")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LAUNCHER_QEMU})
endif()

# pkg-config reads only the target's .pc files (Debian's <triplet>-pkg-config does just that).
find_program(PKG_CONFIG_EXECUTABLE ${multiarch}-pkg-config)
if(NOT PKG_CONFIG_EXECUTABLE)
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${multiarch}/pkgconfig:/usr/share/pkgconfig")
endif()

# Programs (ffmpeg, lintian, the servers) are the host's; headers and libraries the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
