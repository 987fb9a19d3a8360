#!/usr/bin/env bash
# The side-by-side benchmark in one command: sets up the toolchain and the
# virtualenv, builds and installs the modules, installs the benchmark's own
# pinned packages, compiles the C floor, then runs bench/compare.py with the
# options given (--quick for a short smoke run, --sizes, --repeats, --help).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck source=scripts/setup.sh
. scripts/setup.sh
zs_setup
zs_install_module

if ! cmp -s bench/requirements.txt "$VENV/.bench-requirements-installed"; then
  zs_log "installing the benchmark's pinned Python packages"
  python -m pip install -q -r bench/requirements.txt
  cp bench/requirements.txt "$VENV/.bench-requirements-installed"
fi

build=build/bench-compare
mkdir -p "$build"
zs_log "compiling the C floor into $build"
"${CC:-cc}" -O2 -Wall -Wextra -o "$build/c_floor" bench/c_floor.c

python bench/compare.py --c-floor "$build/c_floor" "$@"
