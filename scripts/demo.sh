#!/usr/bin/env bash
# Sets everything up, builds and installs the package, and runs the main job on
# a built-in default that needs no hardware: `creader demo`, two links talking
# over a pseudo-terminal pair. Options are passed on (e.g. --seconds 10).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zs_setup demo
zs_install_module
creader demo "$@"
