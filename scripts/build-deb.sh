#!/usr/bin/env bash
# Builds the Debian packages libintel64asm1, libintel64asm-dev, qelasm and
# python3-qel64 (cmake/package.cmake) into build-deb/packages/: the library
# and the tools built for the prefix /usr with Debian's build flags
# (dpkg-buildflags: hardening, relro and bindnow, on top of the Release
# build's own), no tests, packed by cpack -G DEB. Prints each package's path.
#   QEL64_DEB_BUILD  the build folder (default build-deb)
set -euo pipefail
src_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$src_dir"
build=${QEL64_DEB_BUILD:-$src_dir/build-deb}
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

# The flags Debian builds its packages with, every hardening feature on
# (bindnow too); CMake reads no CPPFLAGS.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
mkdir -p "$build"
cmake -S "$src_dir" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQEL64_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
      -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" >"$build/configure.log" 2>&1 \
      || { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
ls "$build"/packages/*.deb
