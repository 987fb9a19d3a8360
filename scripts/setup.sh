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
# for the fuzz targets, socat, tshark (checks the Wireshark dissectors against
# recordings), Wireshark's headers and GLib's, which they include (the tests
# build the compiled dissector as `creader wireshark --build-plugin` does), tmux
# (runs the watch command's view) and mosquitto (the MQTT broker the bridge's
# tests start on loopback).
ZS_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang socat tshark libwireshark-dev libglib2.0-dev
  tmux mosquitto)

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

# Interpreters this machine lacks come from Debian by package name, unpacked
# (never installed) into sysroots under a cache outside the clone, so a machine
# fetches each once: Debian 13's for CPython 3.13 on arm64, unstable's for 3.14
# and 3.15. Their headers build the wheels; their interpreters run the wheels'
# tests (amd64 natively through the sysroot's own loader, arm64 under
# qemu-aarch64 -L). Packages come through a sources list and apt state of their
# own that leave the machine's apt setup alone, verified by Debian's archive
# keyring. No Debian release has an arm64 CPython 3.12.
ZS_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/zentha-creader
declare -gA ZS_PYTHON_SUITES=([3.13]=trixie [3.14]=sid [3.15]=sid)

# The packages of one sysroot: the interpreter, its standard library and
# headers, and the libraries the standard library's modules load.
zs_sysroot_packages() {  # python version
  echo "libpython$1-dev python$1-minimal libpython$1-minimal libpython$1-stdlib" \
    libc6 libgcc-s1 libstdc++6 zlib1g libexpat1 libffi8 libssl3t64 libzstd1 libbz2-1.0 liblzma5 libuuid1
}

# Sets ZS_SYSROOT to Debian's CPython VERSION for ARCH (amd64 or arm64),
# unpacked into the cache once per machine.
zs_python_sysroot() {  # debian arch, python version
  local arch=$1 version=$2
  local suite=${ZS_PYTHON_SUITES[$version]:-}
  [ -n "$suite" ] || { zs_log "no Debian suite known for CPython $version"; return 1; }
  local dir=$ZS_CACHE/python$version-$arch
  ZS_SYSROOT=$dir/root
  local packages wanted
  read -ra packages <<<"$(zs_sysroot_packages "$version")"
  wanted="$suite ${packages[*]}"
  [ "$wanted" = "$(cat "$dir/.unpacked" 2>/dev/null)" ] && return 0
  zs_log "fetching Debian $suite's $arch CPython $version into $ZS_SYSROOT"
  rm -rf "$dir"
  mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/debs" "$ZS_SYSROOT"
  : >"$dir/apt/status"
  echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main" \
    >"$dir/apt/sources.list"
  local apt=(-o Dir::Etc::SourceList="$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$dir/apt/lists" -o Dir::State::status="$dir/apt/status"
    -o Dir::Cache="$dir/apt/cache" -o APT::Architecture="$arch" -o APT::Architectures="$arch"
    -o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update -qq
  # Read to the end: grep -q would leave apt-cache to die of SIGPIPE.
  local candidate
  candidate=$(apt-cache "${apt[@]}" policy "python$version-minimal" | sed -n 's/^ *Candidate: //p')
  if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
    zs_log "Debian $suite has no $arch python$version-minimal"
    return 1
  fi
  (cd "$dir/debs" && apt-get "${apt[@]}" download -qq "${packages[@]}")
  local deb
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$ZS_SYSROOT"
  done
  rm -rf "$dir/debs" "$dir/apt/cache"
  ln -s usr/lib "$ZS_SYSROOT/lib"
  if [ "$arch" = amd64 ]; then
    zs_write_sysroot_launcher "$version"
  fi
  zs_compile_sysroot_stdlib "$version"
  printf '%s\n' "$wanted" >"$dir/.unpacked"
}

# An amd64 sysroot's interpreter needs the sysroot's newer glibc, so it runs
# through the sysroot's own loader. The launcher sits beside the binary, so the
# interpreter finds its standard library from there, and names itself as
# argv[0], so sys.executable is the launcher and the tests' subprocesses start
# the same way. Programs those start (socat, tshark) get the machine's
# libraries, since --library-path is not inherited.
zs_write_sysroot_launcher() {  # python version
  local launcher=$ZS_SYSROOT/usr/bin/python$1-launch
  cat >"$launcher" <<EOF
#!/bin/sh
root=\$(cd "\$(dirname "\$0")/../.." && pwd -P)
exec "\$root/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" \\
  --library-path "\$root/usr/lib/x86_64-linux-gnu:\$root/usr/lib" \\
  --argv0 "\$0" "\$root/usr/bin/python$1" "\$@"
EOF
  chmod +x "$launcher"
}

# Sets ZS_TARGET_PYTHON to an x86-64 CPython VERSION that runs here: the
# machine's or pyenv's where there is one, else the amd64 sysroot's launcher.
zs_target_python() {  # python version
  if ZS_TARGET_PYTHON=$(zs_find_python "$1"); then
    return 0
  fi
  [ -n "${ZS_PYTHON_SUITES[$1]:-}" ] || { zs_log "CPython $1 not found"; return 1; }
  zs_python_sysroot amd64 "$1"
  ZS_TARGET_PYTHON=$ZS_SYSROOT/usr/bin/python$1-launch
}

# Installing the packages would compile the standard library; unpacked, it is
# compiled here, by an x86-64 interpreter of the same version (bytecode is the
# same across architectures and a version's releases, and the importer checks
# that it is). Under qemu-aarch64 -L the interpreter cannot write those caches
# itself, since paths that do not exist under the sysroot are looked up outside
# it, and would compile every module it imports on every start, at emulated speed.
zs_compile_sysroot_stdlib() {  # python version
  local root=$ZS_SYSROOT compiler
  if [ -x "$root/usr/bin/python$1-launch" ]; then
    compiler=$root/usr/bin/python$1-launch
  else
    zs_target_python "$1"
    compiler=$ZS_TARGET_PYTHON
  fi
  "$compiler" -m compileall -q -j0 -d "/usr/lib/python$1" "$root/usr/lib/python$1" >/dev/null
  ZS_SYSROOT=$root
}

# A CPython of the given version (3.13 by default) that runs here: Debian's
# own on releases that have it, else pyenv's install (its shim does not expose
# python3.X unless that version is selected), else uv's or a hand-built one
# under /usr/local or /opt. PYTHON, when set, is tried first for 3.13.
zs_find_python() {  # [python version]
  local version=${1:-3.13}
  local candidates=()
  [ "$version" = 3.13 ] && [ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
  candidates+=(/usr/bin/python$version /usr/local/bin/python$version)
  local root
  for root in "${PYENV_ROOT:-$HOME/.pyenv}" /root/.pyenv /opt/pyenv; do
    candidates+=("$root"/versions/$version*/bin/python$version)
  done
  candidates+=(/opt/python*/bin/python$version "$HOME"/.local/share/uv/python/cpython-$version*/bin/python$version)
  local p
  p=$(command -v "python$version" 2>/dev/null) && candidates+=("$p")
  for p in "${candidates[@]}"; do
    [ -x "$p" ] || continue
    if "$p" -c "import sys, venv; sys.exit('%d.%d' % sys.version_info[:2] != '$version')" 2>/dev/null; then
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
