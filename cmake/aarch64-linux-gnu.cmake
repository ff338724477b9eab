# Builds for arm64 (aarch64) Linux on another Debian machine, with Debian's
# cross compiler and the arm64 libraries installed beside this machine's
# (multiarch `name:arm64` packages: scripts/install-deps.sh arm64):
#
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# Headers come from /usr/include (and its aarch64-linux-gnu/ folder),
# libraries and pkg-config files from /usr/lib/aarch64-linux-gnu. Programs
# the build makes (the tests among them, and gtest's test listing at build
# time) run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# CMake then looks for libraries and CMake packages in the arm64 folders
# (lib/aarch64-linux-gnu) instead of this machine's; pkg-config is told the
# same. Programs the build runs (gzip, dpkg-shlibdeps) are this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The arm64 C library that runs them is the multiarch one (libc6:arm64,
# whose loader is /lib/ld-linux-aarch64.so.1), the one the libraries above
# were built against; qemu's -L /usr/aarch64-linux-gnu would load the cross
# compiler's own loader, of another glibc build, beside it, and a program's
# first thread then never starts.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
