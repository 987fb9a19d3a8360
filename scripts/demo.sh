#!/usr/bin/env bash
# Sets everything up, builds the module and runs the main job on a built-in
# default that needs no hardware: write a capture of framed messages (with a
# corrupt frame and a cut-off tail, as a real line gives) and decode it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zs_setup
zs_install_module
python "$ZS_ROOT/examples/decode_capture.py" "$@"
