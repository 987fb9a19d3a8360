"""What the Wireshark dissector costs a packet, measured through tshark.

    python bench/dissector_bench.py [--packets 200000] [--size 64] [--rounds 5] [--recording FILE]
                                    [--dissector FILE] [--no-plugin]

A pcapng recording of --packets frames of --size random bytes is written by
creader.Recorder (the writer `creader record` uses for .pcapng), or --recording
is read instead. Then, --rounds times each, tshark reads it with:

  tshark alone   no dissector loaded: the packets stay DLT_USER0 data;
  columns only   a Lua dissector with the same fields that only sets the
                 protocol and info columns, what any Lua dissector costs at the
                 least;
  creader.lua    this checkout's dissector (python/creader/wireshark), or
                 --dissector, e.g. an earlier version to compare with;
  plugin         this checkout's compiled dissector (creader_plugin.c), built as
                 `creader wireshark --build-plugin` builds it, into the
                 personal plugin folder of a home of its own (unless --no-plugin).

every one as `tshark [-X lua_script:F] -r FILE -T fields -e ...` with the
fields a user asks for (tshark alone only frame.time_epoch, since it knows no
creader fields), output to /dev/null, HOME an empty folder (the plugin's for
the plugin). Wireshark loads no personal plugins for root, so as root every
run is in a user namespace of its own as an ordinary user (unshare). Prints
the median CPU (user + system) of each, packets/s of that, and each
dissector's own microseconds a packet beyond tshark alone and beyond a Lua
dissector that does nothing.
"""

from __future__ import annotations

import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import creader
from creader.commands.wireshark import build_plugin, headers_version, personal_plugin_dir

DISSECTOR = Path(__file__).resolve().parent.parent / "python" / "creader" / "wireshark" / "creader.lua"
PLUGIN_SOURCE = DISSECTOR.with_name("creader_plugin.c")

FIELDS = ["frame.time_epoch", "creader.stream_id", "creader.seq", "creader.ts_ns", "creader.payload_len",
          "creader.crc_ok", "creader.error"]

COLUMNS_ONLY = """
local p = Proto("creader", "creader framed message")
p.fields = {
  ProtoField.uint32("creader.stream_id", "Stream id"), ProtoField.uint32("creader.seq", "Sequence number"),
  ProtoField.int64("creader.ts_ns", "Timestamp (ns)"), ProtoField.uint32("creader.payload_len", "Payload length"),
  ProtoField.bool("creader.crc_ok", "CRC correct"), ProtoField.string("creader.error", "Rejected as"),
}
function p.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol:set("creader")
  pinfo.cols.info:set("segment")
end
DissectorTable.get("wtap_encap"):add(wtap.USER0, p)
"""


# Wireshark loads no personal plugins when run as root (its real or effective
# user or group id 0): as root, tshark runs as an ordinary user of a user
# namespace of its own, still with root's access to the files.
AS_USER = ["unshare", "--user", "--map-user=1000", "--map-group=1000"] if os.geteuid() == 0 else []


def make_recording(path: str, count: int, size: int) -> None:
    rng = random.Random(1)
    start_ns = 1_700_000_000_000_000_000
    with creader.Recorder(path) as recorder:
        for seq in range(count):
            recorder.write(creader.Frame(seq % 4, seq, start_ns + seq * 100_000, rng.randbytes(size),
                                         rx_ns=start_ns + seq * 100_000 + 7))


def cpu_of(command: list[str], home: str) -> tuple[float, int]:
    """CPU seconds of one run of ``command`` with HOME ``home``, and the lines it printed."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(command, capture_output=True, timeout=900, env={**os.environ, "HOME": home})
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0 or b"Lua" in result.stderr:
        sys.exit(f"{' '.join(command)} failed: {result.stderr.decode(errors='replace')}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, result.stdout.count(b"\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packets", type=int, default=200_000)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--recording", help="a pcapng recording to read instead of one made up here")
    parser.add_argument("--dissector", default=str(DISSECTOR), help="the Lua dissector to measure")
    parser.add_argument("--no-plugin", action="store_true", help="leave out the compiled dissector")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        recording = args.recording
        if recording is None:
            recording = os.path.join(directory, "run.pcapng")
            make_recording(recording, args.packets, args.size)
        columns_only = os.path.join(directory, "columns_only.lua")
        with open(columns_only, "w") as file:
            file.write(COLUMNS_ONLY)
        empty_home = os.path.join(directory, "home")
        plugin_home = os.path.join(directory, "plugin-home")
        os.mkdir(empty_home)
        fields = [arg for field in FIELDS for arg in ("-e", field)]
        tshark = [*AS_USER, "tshark"]
        runs = {"tshark alone": (empty_home, [*tshark, "-r", recording, "-T", "fields", *fields[:2]]),
                "columns only": (empty_home, [*tshark, "-X", f"lua_script:{columns_only}", "-r", recording,
                                              "-T", "fields", *fields]),
                "creader.lua": (empty_home, [*tshark, "-X", f"lua_script:{args.dissector}", "-r", recording,
                                             "-T", "fields", *fields])}
        if not args.no_plugin:
            build_plugin(personal_plugin_dir(headers_version(), Path(plugin_home)), PLUGIN_SOURCE)
            runs["plugin"] = (plugin_home, [*tshark, "-r", recording, "-T", "fields", *fields])
        print("load average " + " ".join(f"{load:.2f}" for load in os.getloadavg()))
        for name in ("creader.lua", "plugin"):
            if name in runs:
                print(f"command ({name}): HOME={runs[name][0]} " + " ".join(runs[name][1]) + " > /dev/null")
        medians = {}
        for name, (home, command) in runs.items():
            cpus = []
            packets = 0
            for _ in range(args.rounds):
                cpu, packets = cpu_of(command, home)
                cpus.append(cpu)
            medians[name] = statistics.median(cpus)
            print(f"{name:>13}: {packets} packets, CPU {medians[name]:.2f} s (median of {args.rounds}; "
                  f"{min(cpus):.2f}-{max(cpus):.2f}), {packets / medians[name]:,.0f} packets/s")
        for name in ("creader.lua", "plugin"):
            if name in medians:
                print(f"{name} beyond tshark alone: "
                      f"{(medians[name] - medians['tshark alone']) / packets * 1e6:.2f} us/packet; "
                      f"beyond a Lua dissector that sets only the columns: "
                      f"{(medians[name] - medians['columns only']) / packets * 1e6:.2f} us/packet")


if __name__ == "__main__":
    main()
