#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine and runs every test:
#   C++ tests (plain, ASan+UBSan, TSan, and aarch64 under qemu-user); the
#   wheels and sdist of scripts/wheels.sh, with the Python tests against the
#   x86-64 wheels for CPython 3.13 and 3.14, those marked device against every
#   other wheel (aarch64 under qemu-user), and all but the slow ones against
#   sanitizer builds from the sdist; mypy --strict over the package; the
#   documentation site, its links and examples; and each fuzz target for a
#   short bounded time. Exits non-zero on any failure.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zs_setup

JOBS=$(nproc)
FUZZ_SECONDS=${ZS_FUZZ_SECONDS:-20}
BUILD=$ZS_ROOT/build

cpp_suite() {  # name, extra cmake args...
  local name=$1; shift
  zs_log "C++ tests: $name"
  cmake -S "$ZS_ROOT" -B "$BUILD/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZS_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$BUILD/$name" -j "$JOBS"
  ctest --test-dir "$BUILD/$name" --output-on-failure -j "$JOBS"
}

cpp_suite plain -DZS_BUILD_BENCHMARKS=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  cpp_suite asan -DZS_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  cpp_suite tsan -DZS_SANITIZE=thread
# The devices are mostly aarch64: the library and its tests cross-built with
# Debian's toolchain, ctest running each test program under qemu-user.
zs_install_aarch64_toolchain
cpp_suite aarch64 -DCMAKE_TOOLCHAIN_FILE="$ZS_ROOT/cmake/aarch64-linux-gnu.cmake"

bash "$ZS_ROOT/scripts/wheels.sh"

# The x86-64 wheel as a user installs it: into a fresh virtualenv, by a pip
# that takes nothing but that wheel, with no compiler, CMake or nanopb on the
# PATH. The whole suite then runs against it.
zs_log "Python tests against the x86-64 wheel"
WHEEL_VENV=$BUILD/wheel-venv
rm -rf "$WHEEL_VENV"
"$ZS_PYTHON" -m venv "$WHEEL_VENV"
"$WHEEL_VENV/bin/python" -m pip install -q -r "$ZS_ROOT/requirements-test.txt"
(
  export PATH=$WHEEL_VENV/bin
  for tool in cc c++ gcc g++ cmake ninja nanopb_generator nanopb_generator.py; do
    if command -v "$tool" >/dev/null; then
      zs_log "$tool is on the PATH the wheel is installed with"
      exit 1
    fi
  done
  python -m pip install -q --no-index --only-binary :all: "$ZS_ROOT"/dist/zentha_creader-*-cp313-cp313-manylinux_*_x86_64.whl
)
(cd "$ZS_ROOT" &&
  "$WHEEL_VENV/bin/python" -c 'import sys, _creader, creader._native as n; sys.exit(not all("wheel-venv" in m.__file__ for m in (_creader, n)))' &&
  "$WHEEL_VENV/bin/python" -m pytest -q tests/python)

# The other wheels, each on an interpreter of its version and architecture
# (functions in scripts/wheel_tests.sh): the whole suite on CPython 3.14 as on
# 3.13, the tests marked device on the rest, the aarch64 one under qemu-user.
. "$ZS_ROOT/scripts/wheel_tests.sh"
zs_wheel_tests 3.14 x86_64 all
for target in 3.12-x86_64 3.15-x86_64 3.13-aarch64; do
  zs_wheel_tests "${target%-*}" "${target#*-}" device
done

# The type check below reads the package as the wheel installs it.
python -m pip install -q --no-deps --force-reinstall "$ZS_ROOT"/dist/zentha_creader-*-cp313-cp313-manylinux_*_x86_64.whl

# The same tests against both modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the runtimes preloaded into the uninstrumented
# interpreter. Leak checking is off: CPython keeps much of its memory to exit.
zs_log "Python tests under ASan+UBSan"
ASAN_SITE=$BUILD/py-asan/site
# Built from the sdist, which so shows that it builds with pip.
python -m pip install -q --no-build-isolation --no-deps --upgrade --target "$ASAN_SITE" \
  -C cmake.define.ZS_SANITIZE=address,undefined -C cmake.build-type=RelWithDebInfo \
  -C build-dir="$BUILD/py-asan/build" "$ZS_ROOT"/dist/zentha_creader-*.tar.gz
(cd "$ZS_ROOT" &&
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
         ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH="$ASAN_SITE" &&
  python -c 'import sys, _creader, creader._native as n; sys.exit(not all("py-asan" in m.__file__ for m in (_creader, n)))' &&
  python -m pytest -q -p no:cacheprovider -m "not slow" tests/python)

# Checked as installed, from outside the source tree, so the stubs that pip
# put in place are the ones mypy finds.
zs_log "type check: mypy --strict"
mkdir -p "$BUILD/mypy"
(cd "$BUILD/mypy" && python -m mypy --strict -p creader &&
   python -m mypy --strict "$ZS_ROOT/tests/typing/uses_both_modules.py")

# The site documents the package as the x86-64 wheel installed it above.
. "$ZS_ROOT/scripts/docs.sh"
zs_docs

zs_log "fuzz targets, ${FUZZ_SECONDS}s each"
bash "$ZS_ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
zs_log "all tests passed"
