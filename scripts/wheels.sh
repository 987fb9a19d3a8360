#!/usr/bin/env bash
# Builds into dist/ what installs without a toolchain, and the source to build
# from where there is one:
#   a wheel for each of CPython 3.12, 3.13, 3.14 and 3.15 on x86-64;
#   a wheel for CPython 3.13 on aarch64, cross-built with Debian's aarch64
#   toolchain against Debian's arm64 CPython headers. No Debian release has an
#   arm64 CPython 3.12 to build against or test on; 3.14 and 3.15 on aarch64
#   build (ZS_WHEELS="3.14-aarch64 3.15-aarch64") but are not made by default:
#   their tests cannot run here, since the glibc of Debian's 3.14 and 3.15
#   sets terminal attributes with the termios2 calls that this machine's
#   qemu-user (7.2) does not emulate;
#   the sdist.
# Each wheel is built by an x86-64 interpreter of its version (pyenv's or the
# machine's where there is one, else Debian's, unpacked by scripts/setup.sh).
# auditwheel repairs each wheel: it tags it with the oldest manylinux its
# symbols allow, and fails if the wheel needs a library outside that policy
# (nanopb is linked in statically, so it needs none).
# ZS_WHEELS="3.14-x86_64 3.14-aarch64" builds only those.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zs_setup
zs_install_aarch64_toolchain

DIST=$ZS_ROOT/dist
WORK=$ZS_ROOT/build/wheels
ALL_WHEELS="3.12-x86_64 3.13-x86_64 3.14-x86_64 3.15-x86_64 3.13-aarch64"

# pip and the pinned build backend for an interpreter of another version,
# pure Python all, put where PYTHONPATH finds them (Debian's interpreters come
# without pip). Sets TOOLS.
build_tools() {  # python version
  TOOLS=$WORK/tools-$1
  local pins
  pins="pip==$(python -m pip --version | cut -d' ' -f2) $(grep -E '^(scikit-build-core|pybind11)==' "$ZS_ROOT/requirements-dev.txt" | tr '\n' ' ')"
  [ "$pins" = "$(cat "$TOOLS/.installed" 2>/dev/null)" ] && return 0
  rm -rf "$TOOLS"
  # shellcheck disable=SC2086
  python -m pip install -q --target "$TOOLS" --python-version "$1" --only-binary :all: $pins
  printf '%s' "$pins" >"$TOOLS/.installed"
}

# A wheel for one CPython version and architecture, repaired into dist/. The
# modules' file suffix and the wheel's tags are the target's, read from the
# target interpreter's own build configuration where that interpreter is not
# the one building. Headers come from a sysroot where the builder's own are
# not installed; Debian's pyconfig.h includes <ARCH-linux-gnu/python3.X/pyconfig.h>,
# hence the sysroot's include directory, searched after the compiler's own so
# that its newer glibc headers never replace the ones the wheel is built against.
wheel() {  # python version, arch
  local version=$1 arch=$2
  zs_log "wheel: CPython $version on $arch"
  zs_target_python "$version"
  build_tools "$version"
  local builder=$ZS_TARGET_PYTHON tag=cp${version/./}
  local args=(-C "wheel.tags=$tag-$tag-linux_$arch") env=() sysroot=""
  if [ "$arch" = aarch64 ]; then
    zs_python_sysroot arm64 "$version"
    sysroot=$ZS_SYSROOT
    env=(SETUPTOOLS_EXT_SUFFIX="$(sed -n "s/.*'EXT_SUFFIX': '\([^']*\)'.*/\1/p" \
           "$sysroot/usr/lib/python$version/_sysconfigdata__linux_aarch64-linux-gnu.py")"
         _PYTHON_HOST_PLATFORM=linux-aarch64)
    args+=(-C cmake.define.CMAKE_TOOLCHAIN_FILE="$ZS_ROOT/cmake/aarch64-linux-gnu.cmake"
           -C cmake.define.PYBIND11_USE_CROSSCOMPILING=ON)
  elif [[ $builder == "$ZS_CACHE"/* ]]; then
    sysroot=${builder%/usr/bin/*}
  fi
  if [ -n "$sysroot" ]; then
    args+=(-C cmake.define.Python_INCLUDE_DIR="$sysroot/usr/include/python$version"
           -C "cmake.define.CMAKE_CXX_FLAGS=-idirafter $sysroot/usr/include")
  fi
  rm -rf "$WORK/raw/$version-$arch"
  (cd "$ZS_ROOT" && env PYTHONPATH="$TOOLS" "${env[@]}" CMAKE_BUILD_PARALLEL_LEVEL=2 \
    nice -n 10 "$builder" -m pip wheel -q --no-build-isolation --no-deps \
      --disable-pip-version-check -w "$WORK/raw/$version-$arch" \
      -C build-dir="$WORK/$version-$arch" "${args[@]}" "$ZS_ROOT")
  auditwheel repair -w "$DIST" "$WORK/raw/$version-$arch"/*.whl
}

mkdir -p "$DIST"
for target in ${ZS_WHEELS:-$ALL_WHEELS}; do
  version=${target%-*}
  arch=${target#*-}
  rm -f "$DIST"/zentha_creader-*-cp${version/./}-*_"$arch".whl
  wheel "$version" "$arch"
done

zs_log "sdist"
rm -f "$DIST"/zentha_creader-*.tar.gz "$DIST"/zentha-creader-*.tar.gz
python -m build -q --sdist --no-isolation --outdir "$DIST" "$ZS_ROOT" >/dev/null
ls -l "$DIST"
