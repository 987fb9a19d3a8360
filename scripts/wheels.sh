#!/usr/bin/env bash
# Builds into dist/ what installs without a toolchain, and the source to build
# from where there is one:
#   a wheel for CPython 3.13 on x86-64;
#   a wheel for CPython 3.13 on aarch64, cross-built with Debian's aarch64
#   toolchain against Debian's arm64 CPython 3.13 headers;
#   the sdist.
# auditwheel repairs each wheel: it tags it with the oldest manylinux its
# symbols allow, and fails if the wheel needs a library outside that policy
# (nanopb is linked in statically, so it needs none).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zs_setup
zs_install_aarch64_toolchain
zs_aarch64_python_sysroot

DIST=$ZS_ROOT/dist
WORK=$ZS_ROOT/build/wheels
mkdir -p "$DIST"
rm -rf "$WORK/raw" "$DIST"/zentha_creader-* "$DIST"/zentha-creader-*

wheel() {  # arch, extra pip arguments...
  local arch=$1
  shift
  zs_log "wheel: CPython 3.13 on $arch"
  python -m pip wheel -q --no-build-isolation --no-deps -w "$WORK/raw/$arch" \
    -C build-dir="$WORK/$arch" "$@" "$ZS_ROOT"
  auditwheel repair -w "$DIST" "$WORK/raw/$arch"/*.whl
}

wheel x86_64

# Built by this x86-64 interpreter, so the modules' file suffix and the wheel's
# platform are the target's, given to scikit-build-core and pybind11 here; the
# suffix is read from the target interpreter's own build configuration. Debian's
# pyconfig.h includes <aarch64-linux-gnu/python3.13/pyconfig.h>, hence the
# sysroot's include directory as well.
ext_suffix=$(sed -n "s/.*'EXT_SUFFIX': '\([^']*\)'.*/\1/p" \
  "$ZS_AARCH64_SYSROOT"/usr/lib/python3.13/_sysconfigdata__linux_aarch64-linux-gnu.py)
SETUPTOOLS_EXT_SUFFIX=$ext_suffix _PYTHON_HOST_PLATFORM=linux-aarch64 wheel aarch64 \
  -C cmake.define.CMAKE_TOOLCHAIN_FILE="$ZS_ROOT/cmake/aarch64-linux-gnu.cmake" \
  -C cmake.define.PYBIND11_USE_CROSSCOMPILING=ON \
  -C cmake.define.Python_INCLUDE_DIR="$ZS_AARCH64_SYSROOT/usr/include/python3.13" \
  -C "cmake.define.CMAKE_CXX_FLAGS=-isystem $ZS_AARCH64_SYSROOT/usr/include"

zs_log "sdist"
python -m build -q --sdist --no-isolation --outdir "$DIST" "$ZS_ROOT" >/dev/null
ls -l "$DIST"
