"""``creader wireshark``: where the Wireshark dissectors for pcapng recordings are, how to load them,
and building the compiled one for the Wireshark installed."""

from __future__ import annotations

import argparse
import os
import re
import shlex
import shutil
import subprocess
import tempfile
from importlib import resources
from pathlib import Path

from ._common import CommandError, UsageError, package_version


def dissector_path() -> str:
    """The Lua dissector shipped in the package, as a path Wireshark can load."""
    return str(resources.files("creader") / "wireshark" / "creader.lua")


def plugin_source() -> Path:
    """The compiled dissector's C source (with creader_frame.h beside it)."""
    return Path(str(resources.files("creader") / "wireshark" / "creader_plugin.c"))


def personal_plugin_dir(version: str, home: Path | None = None) -> Path:
    """Where Wireshark ``version`` (x.y...) looks for the dissector plugins of a user whose home is
    ``home`` (the current user's by default)."""
    major_minor = ".".join(version.split(".")[:2])
    return (home or Path.home()) / ".local" / "lib" / "wireshark" / "plugins" / major_minor / "epan"


def _pkg_config_program() -> list[str]:
    """pkg-config, or the program ``PKG_CONFIG`` names, as build systems take it."""
    return shlex.split(os.environ.get("PKG_CONFIG") or "pkg-config")


def _pkg_config(*args: str) -> str:
    result = subprocess.run([*_pkg_config_program(), *args, "wireshark"], capture_output=True, text=True)
    if result.returncode != 0:
        raise CommandError(f"pkg-config {' '.join(args)} wireshark failed: {result.stderr.strip()}")
    return result.stdout.strip()


def _tshark_version() -> str | None:
    """The installed tshark's version (x.y.z), or None without one."""
    if shutil.which("tshark") is None:
        return None
    result = subprocess.run(["tshark", "--version"], capture_output=True, text=True)
    found = re.search(r"(\d+\.\d+\.\d+)", result.stdout)
    return found.group(1) if found else None


def headers_version() -> str:
    """The version of the Wireshark whose headers ``pkg-config wireshark`` finds."""
    program = _pkg_config_program()
    if not program or shutil.which(program[0]) is None:
        raise CommandError("pkg-config not found, which finds Wireshark's headers: install it, "
                           "e.g. apt-get install pkg-config")
    if subprocess.run([*program, "--exists", "wireshark"]).returncode != 0:
        raise CommandError("Wireshark's development files (wireshark.pc) not found by pkg-config: install "
                           "them for the Wireshark you run, e.g. apt-get install libwireshark-dev "
                           "(Debian, Ubuntu) or dnf install wireshark-devel (Fedora)")
    return _pkg_config("--modversion")


def build_plugin(plugin_dir: Path | None = None, source: Path | None = None) -> tuple[Path, str]:
    """Compiles the dissector (``source``, the package's by default) with the system's C compiler
    against the Wireshark headers that ``pkg-config wireshark`` finds, into ``plugin_dir`` (the
    personal plugin folder of that Wireshark by default). ``CC``, ``CFLAGS``, ``LDFLAGS`` and ``PKG_CONFIG`` apply as usual. Returns the plugin's path
    and the version of Wireshark it was built for."""
    compiler = os.environ.get("CC") or next((c for c in ("cc", "gcc", "clang") if shutil.which(c)), None)
    if compiler is None or shutil.which(shlex.split(compiler)[0]) is None:
        raise CommandError("no C compiler found (cc, gcc or clang, or CC): install one, "
                           "e.g. apt-get install gcc")
    version = headers_version()
    target_dir = plugin_dir if plugin_dir is not None else personal_plugin_dir(version)
    target_dir.mkdir(parents=True, exist_ok=True)
    target = target_dir / "creader.so"
    # Written beside the target and renamed over it, so that a Wireshark
    # starting meanwhile never loads half a plugin.
    handle, partial = tempfile.mkstemp(prefix=".creader-", suffix=".so.partial", dir=target_dir)
    os.close(handle)
    command = [*shlex.split(compiler), "-O2", "-shared", "-fPIC",
               f'-DCREADER_VERSION="{package_version()}"', *shlex.split(_pkg_config("--cflags")),
               *shlex.split(os.environ.get("CFLAGS", "")), "-o", partial, str(source or plugin_source()),
               *shlex.split(_pkg_config("--libs")), *shlex.split(os.environ.get("LDFLAGS", ""))]
    try:
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            raise CommandError(f"compiling the dissector failed ({shlex.join(command)}):\n{result.stderr.strip()}")
        os.chmod(partial, 0o755)
        os.replace(partial, target)
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return target, version


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``wireshark`` command."""
    parser = subparsers.add_parser(
        "wireshark", parents=[common], help="the Wireshark dissector for recordings: its path, or build it",
        description="Print the path of the Lua dissector for pcapng recordings on the first line, "
                    "then how to load it in Wireshark or tshark; or, with --build-plugin, compile the "
                    "faster C dissector for the Wireshark installed into its plugin folder.")
    parser.add_argument("--build-plugin", action="store_true",
                        help="compile the C dissector with cc and `pkg-config wireshark` "
                             "(Debian: apt-get install libwireshark-dev) and install it")
    parser.add_argument("--plugin-dir", type=Path, metavar="DIR",
                        help="install the compiled dissector into DIR instead of the personal plugin "
                             "folder (~/.local/lib/wireshark/plugins/X.Y/epan)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    """Prints the path and the ways to use it, or builds and installs the compiled dissector."""
    if args.build_plugin:
        return _run_build(args.plugin_dir)
    if args.plugin_dir is not None:
        raise UsageError("--plugin-dir goes with --build-plugin")
    path = dissector_path()
    print(path)
    print(f"""
Record in pcapng (a .pcapng file), then open it with the dissector loaded:
  wireshark -X lua_script:{path} run.pcapng
  tshark -X lua_script:{path} -r run.pcapng -T fields -e frame.time_epoch \\
      -e creader.stream_id -e creader.seq -e creader.ts_ns -e creader.payload_len -e creader.crc_ok
To load it always, copy it into Wireshark's personal Lua plugins folder
(Help > About Wireshark > Folders; usually ~/.local/lib/wireshark/plugins).
`creader wireshark --build-plugin` compiles the same dissector in C (several times faster)
into the personal plugin folder instead; then leave out the Lua one.
Fields: creader.stream_id, creader.seq, creader.ts_ns, creader.payload_len, creader.crc_ok,
and creader.error for a corrupt segment. Filter with e.g. creader.stream_id == 4.""")
    return 0


def _run_build(plugin_dir: Path | None) -> int:
    target, headers = build_plugin(plugin_dir)
    print(target)
    installed = _tshark_version()
    if installed is not None and installed.split(".")[:2] != headers.split(".")[:2]:
        print(f"warning: built for Wireshark {headers} (its headers), but tshark is {installed}: "
              f"Wireshark loads only plugins built for its own major.minor version")
    print(f"""
Built for Wireshark {headers}; Wireshark and tshark load it at start-up (check with
`tshark -G plugins | grep creader`), so no -X option is needed:
  tshark -r run.pcapng -T fields -e frame.time_epoch -e creader.stream_id -e creader.seq \\
      -e creader.ts_ns -e creader.payload_len -e creader.crc_ok -e creader.error
Do not load creader.lua as well: both register the protocol creader.""")
    if plugin_dir is None and os.geteuid() == 0:
        print(f"note: Wireshark run as root loads no personal plugins; as root, install it into the "
              f"global folder instead: --plugin-dir {_pkg_config('--variable=plugindir')}/epan")
    return 0
