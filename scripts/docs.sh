#!/usr/bin/env bash
# Builds the documentation site into build/docs/html from docs/, against the
# package installed in the active environment (its docstrings make the API
# reference). Every warning is an error, a broken internal link or reference
# among them (-n); nothing is fetched (Python's inventory is in docs/). Then
# runs the guides' examples as doctests.
# Sourced by scripts/test.sh for zs_docs; run alone: bash scripts/docs.sh
zs_docs() {
  zs_log "documentation site: build, internal links, examples"
  local out=$ZS_ROOT/build/docs
  rm -rf "$out"
  (cd "$ZS_ROOT" &&
    python -m sphinx -n -W --keep-going -q -b html docs "$out/html" &&
    python -m sphinx -n -W --keep-going -q -b doctest docs "$out/doctest")
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  . "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
  zs_setup
  zs_docs
fi
