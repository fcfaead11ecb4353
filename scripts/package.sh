#!/usr/bin/env bash
# Builds the Debian package build/package/vantrel_<version>_amd64.deb: a Release
# tree of its own (tests off, prefix /usr) with Debian's hardening flags, then
# CPack. Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/package
# The compiler and linker flags Debian builds its own packages with: fortified
# libc calls, stack protector, read-only relocations bound at start.
# No -g: the package ships stripped programs and no debug symbols, and the
# debug information only slows the build and the link.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# The flags are passed on every run, so that a change reaches a kept tree.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" > /dev/null
cmake --build "$build" --parallel "$(nproc)"
(cd "$build" && cpack -G DEB > cpack.log) || { cat "$build/cpack.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
realpath "$build/vantrel_${version}_amd64.deb"
