#!/usr/bin/env bash
# Runs the Python tests against one wheel from dist/ on an interpreter of its
# own version and architecture, installed as a user's pip installs it:
#   bash scripts/wheel_tests.sh 3.14 x86_64 all      # the whole suite
#   bash scripts/wheel_tests.sh 3.15 aarch64 device  # the tests marked device
# Sourced by scripts/test.sh for zs_wheel_tests.

# The interpreter a wheel's tests run on, as a command in ZS_RUN_PYTHON: an
# x86-64 one runs here (pyenv's, the machine's, or a Debian sysroot's through
# its own loader); an aarch64 one is the arm64 sysroot's under qemu-aarch64 -L.
zs_wheel_interpreter() {  # python version, arch
  if [ "$2" = aarch64 ]; then
    zs_install_aarch64_toolchain
    zs_python_sysroot arm64 "$1"
    ZS_RUN_PYTHON=(qemu-aarch64 -L "$ZS_SYSROOT" "$ZS_SYSROOT/usr/bin/python$1")
  else
    zs_target_python "$1"
    ZS_RUN_PYTHON=("$ZS_TARGET_PYTHON")
  fi
}

# cobs, which the whole suite checks the codec against, comes only as source:
# built here for an x86-64 interpreter of another version, against the
# headers of the sysroot it came from when it has none of its own installed.
zs_build_cobs_wheel() {  # python version, wheelhouse, pip tools directory
  local sysroot=${ZS_TARGET_PYTHON%/usr/bin/*} cflags=""
  [[ $ZS_TARGET_PYTHON == "$ZS_CACHE"/* ]] && cflags="-idirafter $sysroot/usr/include"
  (cd "$2" && CFLAGS=$cflags PYTHONPATH=$3 PIP_DISABLE_PIP_VERSION_CHECK=1 nice -n 10 \
    "$ZS_TARGET_PYTHON" -m pip wheel -q --no-deps --no-binary cobs -w "$2" \
      "$(grep '^cobs==' "$ZS_ROOT/requirements-test.txt")")
}

# The wheelhouse holds the wheel and the wheels of what it and the tests need,
# for the target's version, ABI and every manylinux level up to the wheel's;
# pip, run on the target interpreter, installs from it alone, and so checks
# that every tag fits that interpreter. On CPython 3.15 mcap's lz4 has no
# wheel yet, so the device tests, which read no recordings, get the wheel
# without its dependencies, and rich.
zs_wheel_tests() {  # python version, arch, all | device
  local version=$1 arch=$2 which=$3
  local tag=cp${version/./} work=$ZS_ROOT/build/wheel-tests/$version-$arch
  zs_log "Python tests ($which) against the CPython $version $arch wheel"
  local wheel
  wheel=$(echo "$ZS_ROOT"/dist/zentha_creader-*-"$tag-$tag"-manylinux_*_"$arch".whl)
  [ -f "$wheel" ] || { zs_log "no wheel $wheel: run scripts/wheels.sh"; return 1; }
  zs_wheel_interpreter "$version" "$arch"
  rm -rf "$work"
  # linux_ARCH admits the cobs wheel built here.
  local glibc_minor platforms=(--platform "linux_$arch") minor
  glibc_minor=$(basename "$wheel" | sed "s/.*-manylinux_2_\([0-9]*\)_$arch\.whl/\1/")
  for minor in $(seq 17 "$glibc_minor"); do
    platforms+=(--platform "manylinux_2_${minor}_$arch")
  done
  local target=(--python-version "$version" --implementation cp --abi "$tag" "${platforms[@]}")
  python -m pip install -q --target "$work/tools" --only-binary :all: "${target[@]}" \
    -c "$ZS_ROOT/requirements-test.txt" "pip==$(python -m pip --version | cut -d' ' -f2)" pytest
  mkdir -p "$work/wheelhouse"
  local wanted=("$wheel")
  if [ "$version" = 3.15 ]; then
    python -m pip download -q --no-deps --only-binary :all: "${target[@]}" -d "$work/wheelhouse" "$wheel"
    wanted=(rich)
  fi
  if [ "$which" = all ]; then
    zs_build_cobs_wheel "$version" "$work/wheelhouse" "$work/tools"
    wanted+=(-r "$ZS_ROOT/requirements-test.txt")
  fi
  python -m pip download -q --only-binary :all: "${target[@]}" -c "$ZS_ROOT/requirements-test.txt" \
    --find-links "$work/wheelhouse" -d "$work/wheelhouse" "${wanted[@]}"
  local install=("${wanted[@]}")
  [ "$version" = 3.15 ] && install=(--no-deps "$work"/wheelhouse/*.whl)
  (cd "$ZS_ROOT" && PYTHONPATH=$work/tools PIP_DISABLE_PIP_VERSION_CHECK=1 \
    "${ZS_RUN_PYTHON[@]}" -m pip install -q --root-user-action=ignore --no-index \
      --find-links "$work/wheelhouse" --target "$work/site" "${install[@]}")
  local tests=(tests/python) marker=()
  if [ "$which" = device ]; then
    # Only the files with marked tests: the rest import packages not installed.
    mapfile -t tests < <(cd "$ZS_ROOT" && grep -l '^@pytest.mark.device' tests/python/test_*.py)
    marker=(-m device)
  fi
  (cd "$ZS_ROOT" && PYTHONPATH=$work/site:$work/tools \
    "${ZS_RUN_PYTHON[@]}" -c 'import sys, _creader, creader._native as n; sys.exit(not all("wheel-tests" in m.__file__ for m in (_creader, n)))' &&
    PYTHONPATH=$work/site:$work/tools \
    "${ZS_RUN_PYTHON[@]}" -m pytest -q -p no:cacheprovider "${marker[@]}" "${tests[@]}")
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  . "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
  zs_setup
  zs_wheel_tests "$@"
fi
