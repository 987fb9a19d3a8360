# Sourced by the project's commands: installs what a fresh Debian machine lacks
# and leaves a virtualenv with the pinned Python packages active.
# Sets ZS_ROOT, ZS_PYTHON (the interpreter 3.13 the venv was made from) and VENV.

ZS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${ZS_VENV:-$ZS_ROOT/.venv}

zs_log() { printf '==> %s\n' "$*" >&2; }

# Sets ZS_MISSING to those of the given Debian packages not installed.
zs_find_missing_packages() {
  ZS_MISSING=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || ZS_MISSING+=("$pkg")
  done
}

# Sets ZS_SUDO to what runs a command as root: nothing for root, else sudo.
zs_find_sudo() {
  ZS_SUDO=""
  [ "$(id -u)" -eq 0 ] && return 0
  command -v sudo >/dev/null || { zs_log "missing packages ${ZS_MISSING[*]} and not root"; return 1; }
  ZS_SUDO="sudo"
}

zs_install_debian_packages() {
  zs_find_missing_packages build-essential cmake ninja-build pkg-config nanopb libnanopb-dev \
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3-venv socat
  [ ${#ZS_MISSING[@]} -eq 0 ] && return 0
  zs_find_sudo || return 1
  zs_log "installing Debian packages: ${ZS_MISSING[*]}"
  $ZS_SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $ZS_SUDO apt-get install -y -qq --no-install-recommends "${ZS_MISSING[@]}" >/dev/null
}

# Debian's aarch64 cross toolchain, qemu-user to run what it builds, and the
# arm64 multiarch nanopb and GoogleTest for cmake/aarch64-linux-gnu.cmake.
# Needs the arm64 foreign architecture; Debian's mirrors carry it (a sources
# entry restricted with Architectures: or [arch=...] would not).
zs_install_aarch64_toolchain() {
  zs_find_missing_packages g++-aarch64-linux-gnu qemu-user libnanopb-dev:arm64 \
    libgtest-dev:arm64 libgmock-dev:arm64
  [ ${#ZS_MISSING[@]} -eq 0 ] && return 0
  zs_find_sudo || return 1
  zs_log "installing the aarch64 cross toolchain and arm64 packages: ${ZS_MISSING[*]}"
  $ZS_SUDO dpkg --add-architecture arm64  # a no-op once added
  $ZS_SUDO apt-get update -qq
  # Read to the end: grep -q would leave apt-cache to die of SIGPIPE, which
  # pipefail (set by the test command) makes a failure.
  local candidate
  candidate=$(apt-cache policy libnanopb-dev:arm64 | sed -n 's/^ *Candidate: //p')
  if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
    zs_log "apt offers no arm64 packages: let /etc/apt/sources.list(.d) fetch arm64 from deb.debian.org"
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive $ZS_SUDO apt-get install -y -qq --no-install-recommends "${ZS_MISSING[@]}" >/dev/null
}

# CPython 3.13: Debian's own on newer releases, else pyenv's install (its shim
# does not expose python3.13 unless 3.13 is the selected version), else uv's or
# a hand-built one under /usr/local or /opt.
zs_find_python() {
  local candidates=()
  [ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
  candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)
  local root
  for root in "${PYENV_ROOT:-$HOME/.pyenv}" /root/.pyenv /opt/pyenv; do
    candidates+=("$root"/versions/3.13*/bin/python3.13)
  done
  candidates+=(/opt/python*/bin/python3.13 "$HOME"/.local/share/uv/python/cpython-3.13*/bin/python3.13)
  local p
  p=$(command -v python3.13 2>/dev/null) && candidates+=("$p")
  for p in "${candidates[@]}"; do
    [ -x "$p" ] || continue
    if "$p" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

zs_setup() {
  zs_install_debian_packages
  ZS_PYTHON=$(zs_find_python) || { zs_log "CPython 3.13 not found (set PYTHON=/path/to/python3.13)"; return 1; }
  zs_log "using $ZS_PYTHON ($("$ZS_PYTHON" -c 'import sys; print(sys.version.split()[0])'))"
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
    rm -rf "$VENV"
    "$ZS_PYTHON" -m venv "$VENV"
  fi
  # shellcheck disable=SC1091
  . "$VENV/bin/activate"
  if ! cmp -s "$ZS_ROOT/requirements-dev.txt" "$VENV/.requirements-installed"; then
    zs_log "installing pinned Python packages"
    python -m pip install -q --upgrade pip
    python -m pip install -q -r "$ZS_ROOT/requirements-dev.txt"
    cp "$ZS_ROOT/requirements-dev.txt" "$VENV/.requirements-installed"
  fi
}

# Builds and installs the extension module into the venv exactly as
# 'pip install .' does, reusing the venv's pinned build tools.
zs_install_module() {
  zs_log "building _creader (pip install .)"
  python -m pip install -q --no-build-isolation "$ZS_ROOT"
}
