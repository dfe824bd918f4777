# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu and
# the arm64 multiarch -dev packages (dpkg --add-architecture arm64), which
# install into /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu
# beside the host's: no separate system root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Runs the target's programs (try_run, tests) on this machine.
find_program(CORVID_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(CORVID_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVID_QEMU_AARCH64})
endif()

# Headers and libraries of the target only: the host's x86-64 archives must
# never be picked up by a find_library that looks in /usr/lib.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config answers from the arm64 .pc files (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
