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

# What building and running the package needs (scripts/demo.sh, pip install .);
# python3-dev and python3-venv serve Debian's own CPython 3.13 on Debian 13.
ZS_BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config nanopb libnanopb-dev libzstd-dev python3-dev python3-venv)
# What the tests add: GoogleTest and Google Benchmark for the C++ tests, clang
# for the fuzz targets, socat, tshark (checks the Wireshark dissector against
# recordings), tmux (runs the watch command's view) and mosquitto (the MQTT
# broker the bridge's tests start on loopback).
ZS_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang socat tshark tmux mosquitto)

zs_apt_install() {  # packages...
  zs_find_missing_packages "$@"
  [ ${#ZS_MISSING[@]} -eq 0 ] && return 0
  zs_find_sudo || return 1
  zs_log "installing Debian packages: ${ZS_MISSING[*]}"
  # wireshark-common asks whether non-root users may capture; answered here
  # (no: only reading files is needed) so that installing never waits for it.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $ZS_SUDO debconf-set-selections
  $ZS_SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $ZS_SUDO apt-get install -y -qq --no-install-recommends "${ZS_MISSING[@]}" >/dev/null
}

# "demo": only what the package needs; otherwise what the tests need as well.
zs_install_debian_packages() {  # [demo]
  if [ "${1:-}" = demo ]; then
    zs_apt_install "${ZS_BUILD_PACKAGES[@]}"
    return
  fi
  zs_apt_install "${ZS_BUILD_PACKAGES[@]}" "${ZS_TEST_PACKAGES[@]}" || return 1
  # libFuzzer and the sanitizer runtimes come apart from clang, named after
  # its major version (14 on Debian 12, 19 on Debian 13).
  zs_apt_install "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
}

# Debian's aarch64 cross toolchain, qemu-user to run what it builds, and the
# arm64 multiarch nanopb and GoogleTest for cmake/aarch64-linux-gnu.cmake.
# Needs the arm64 foreign architecture; Debian's mirrors carry it (a sources
# entry restricted with Architectures: or [arch=...] would not).
zs_install_aarch64_toolchain() {
  zs_find_missing_packages g++-aarch64-linux-gnu qemu-user libnanopb-dev:arm64 \
    libgtest-dev:arm64 libgmock-dev:arm64 libzstd-dev:arm64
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

# Debian 13's arm64 CPython 3.13, unpacked into a sysroot (ZS_AARCH64_SYSROOT):
# its headers build the aarch64 wheel, and its interpreter runs that wheel's
# tests under qemu-aarch64 -L. Older releases have no CPython 3.13, so the
# packages come from Debian 13 by name, through a sources list and apt state
# of their own that leave the machine's apt setup alone; they are unpacked,
# never installed.
ZS_AARCH64_PYTHON_PACKAGES=(libpython3.13-dev python3.13-minimal libpython3.13-minimal
  libpython3.13-stdlib libc6 libgcc-s1 libstdc++6 zlib1g libexpat1 libffi8)
zs_aarch64_python_sysroot() {
  local dir=$ZS_ROOT/build/aarch64-python
  ZS_AARCH64_SYSROOT=$dir/root
  local wanted
  wanted=$(printf '%s\n' "${ZS_AARCH64_PYTHON_PACKAGES[@]}")
  [ "$wanted" = "$(cat "$dir/.unpacked" 2>/dev/null)" ] && return 0
  zs_log "fetching Debian 13's arm64 CPython 3.13 into $ZS_AARCH64_SYSROOT"
  rm -rf "$dir"
  mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/debs" "$ZS_AARCH64_SYSROOT"
  : >"$dir/apt/status"
  echo "deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    >"$dir/apt/sources.list"
  local apt=(-o Dir::Etc::SourceList="$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$dir/apt/lists" -o Dir::State::status="$dir/apt/status"
    -o Dir::Cache="$dir/apt/cache" -o APT::Architecture=arm64 -o APT::Architectures=arm64
    -o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update -qq
  (cd "$dir/debs" && apt-get "${apt[@]}" download -qq "${ZS_AARCH64_PYTHON_PACKAGES[@]}")
  local deb
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$ZS_AARCH64_SYSROOT"
  done
  ln -s usr/lib "$ZS_AARCH64_SYSROOT/lib"
  # Installing the packages would compile the standard library; unpacked, it is
  # compiled here, by this machine's 3.13 (bytecode is the same across 3.13
  # releases, and the importer checks that it is). Under qemu-aarch64 -L the
  # interpreter cannot write those caches itself, since paths that do not exist
  # under the sysroot are looked up outside it, and would compile every module
  # it imports on every start, at emulated speed.
  "$ZS_PYTHON" -m compileall -q -j0 -d /usr/lib/python3.13 "$ZS_AARCH64_SYSROOT/usr/lib/python3.13" >/dev/null
  printf '%s\n' "$wanted" >"$dir/.unpacked"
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

zs_no_python_message() {
  zs_log "CPython 3.13 not found; this system's python3 is $(python3 -c 'import sys; print(sys.version.split()[0])' 2>/dev/null || echo missing)."
  zs_log "Debian 13 has it (apt-get install python3.13-venv python3.13-dev); on older systems install one,"
  zs_log "e.g. with pyenv ('pyenv install 3.13', found in ~/.pyenv), then run this again,"
  zs_log "or name one: PYTHON=/path/to/python3.13 $0"
}

# "demo": sets up only what the package needs, not the tests.
zs_setup() {  # [demo]
  zs_install_debian_packages "${1:-}" || return 1
  ZS_PYTHON=$(zs_find_python) || { zs_no_python_message; return 1; }
  zs_log "using $ZS_PYTHON ($("$ZS_PYTHON" -c 'import sys; print(sys.version.split()[0])'))"
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
    rm -rf "$VENV"
    "$ZS_PYTHON" -m venv "$VENV"
  fi
  # shellcheck disable=SC1091
  . "$VENV/bin/activate"
  local pins
  pins=$(cat "$ZS_ROOT/requirements-dev.txt" "$ZS_ROOT/requirements-test.txt")
  if [ "$pins" != "$(cat "$VENV/.requirements-installed" 2>/dev/null)" ]; then
    zs_log "installing pinned Python packages"
    python -m pip install -q --upgrade pip
    python -m pip install -q -r "$ZS_ROOT/requirements-dev.txt"
    printf '%s\n' "$pins" > "$VENV/.requirements-installed"
  fi
}

# Builds and installs the extension module into the venv exactly as
# 'pip install .' does, reusing the venv's pinned build tools.
zs_install_module() {
  zs_log "building _creader (pip install .)"
  python -m pip install -q --no-build-isolation "$ZS_ROOT"
}
