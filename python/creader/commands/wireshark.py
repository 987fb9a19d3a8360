"""``creader wireshark``: where the Wireshark dissector for pcapng recordings is, and how to load it."""

from __future__ import annotations

import argparse
from importlib import resources


def dissector_path() -> str:
    """The Lua dissector shipped in the package, as a path Wireshark can load."""
    return str(resources.files("creader") / "wireshark" / "creader.lua")


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``wireshark`` command."""
    parser = subparsers.add_parser(
        "wireshark", parents=[common], help="print the path of the Wireshark dissector for recordings",
        description="Print the path of the Lua dissector for pcapng recordings on the first line, "
                    "then how to load it in Wireshark or tshark.")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    """Prints the path, then the ways to use it."""
    path = dissector_path()
    print(path)
    print(f"""
Record in pcapng (a .pcapng file), then open it with the dissector loaded:
  wireshark -X lua_script:{path} run.pcapng
  tshark -X lua_script:{path} -r run.pcapng -T fields -e frame.time_epoch \\
      -e creader.stream_id -e creader.seq -e creader.ts_ns -e creader.payload_len -e creader.crc_ok
To load it always, copy it into Wireshark's personal Lua plugins folder
(Help > About Wireshark > Folders; usually ~/.local/lib/wireshark/plugins).
Fields: creader.stream_id, creader.seq, creader.ts_ns, creader.payload_len, creader.crc_ok,
and creader.error for a corrupt segment. Filter with e.g. creader.stream_id == 4.""")
    return 0
