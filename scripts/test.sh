#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine and runs every test:
#   C++ tests (plain, ASan+UBSan, TSan, and aarch64 under qemu-user), the Python tests against the
#   installed modules and again against sanitizer builds of them, mypy
#   --strict over the package, and each fuzz target
#   for a short bounded time. Exits non-zero on any failure.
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

zs_install_module
zs_log "Python tests"
(cd "$ZS_ROOT" && python -m pytest -q tests/python)

# The same tests against both modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the runtimes preloaded into the uninstrumented
# interpreter. Leak checking is off: CPython keeps much of its memory to exit.
zs_log "Python tests under ASan+UBSan"
ASAN_SITE=$BUILD/py-asan/site
python -m pip install -q --no-build-isolation --no-deps --upgrade --target "$ASAN_SITE" \
  -C cmake.define.ZS_SANITIZE=address,undefined -C cmake.build-type=RelWithDebInfo \
  -C build-dir="$BUILD/py-asan/build" "$ZS_ROOT"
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

zs_log "fuzz targets, ${FUZZ_SECONDS}s each"
bash "$ZS_ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS"
zs_log "all tests passed"
