"""What recording and replaying cost, measured through the commands users run.

    python bench/recording_bench.py record [--rate 200000] [--size 64] [--seconds 5] [--message-indexes]
    python bench/recording_bench.py replay [--rate 10000] [--seconds 10] [--rounds 1]

record: a host process writes frames to a pseudo-terminal at --rate frames/s
(in paced chunks; the pty's own backpressure slows it when the reader falls
behind), while `creader record` (and, for comparison, a process that only
takes the frames from a link) reads the device side. Prints the rate reached,
what was lost and each reader's CPU per frame.

replay: a recording of --rate frames/s over --seconds, made up here, is played
by `creader replay` onto a pseudo-terminal drained by a link, --rounds times;
prints the command's summary, its lateness (when each frame was handed to the
link against when it was due: p50, p99 and the share within 1 ms), the same
as received at the other end against the first frame received, and how long
the replay took against the recording's length; with several rounds, the
medians.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import creader

# At most this many payload bytes are made for the host to write over and over.
POOL_BYTES = 64 << 20

HOST = textwrap.dedent("""
    import os, select, sys, time, tty
    import creader
    rate, size, count, pool_bytes = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    # Random payloads: a recording's compression must not look better than it will be.
    # Made before the reader starts, so that its clock and CPU count only the run;
    # at most 64 MiB of them, written over and over, so that a minute's run
    # (2.4 GB of 1 KiB frames) needs no more memory than a second's.
    pool = [creader.encode(1, seq, 0, os.urandom(size)) for seq in range(min(count, max(1, pool_bytes // size)))]
    ends = [0]
    for frame in pool:
        ends.append(ends[-1] + len(frame))
    view = memoryview(b"".join(pool))
    master, device = os.openpty()
    tty.setraw(master)
    tty.setraw(device)
    print(os.ttyname(device), flush=True)
    select.select([master], [], [])  # the device side opened: its first delimiter
    os.read(master, 1 << 16)
    start = time.monotonic()
    sent = 0
    while sent < count:  # 256 frames at a time, each batch when it is due
        pause = start + sent / rate - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        first = sent % len(pool)
        last = min(first + 256, len(pool), first + count - sent)
        part = view[ends[first]:ends[last]]
        while part:
            part = part[os.write(master, part):]
        sent += last - first
    elapsed = time.monotonic() - start
    print(f"{elapsed:.6f}", flush=True)
    sys.stdin.read()  # keeps the pty until the reader is done
""")

# Ends once every frame is taken or counted as dropped, or nothing has come for 5 s.
TAKE_ONLY = textwrap.dedent("""
    import sys, creader
    count = int(sys.argv[2])
    got = 0
    with creader.open(sys.argv[1], max_depth=1_000_000) as link:
        while got + link.stats()["dropped"] < count:
            batch = link.frames(None if got == 0 else 5)
            if not batch:
                break
            got += len(batch)
    print(f"took {got} frames; lost {count - got}")
""")


def child_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_reader(name: str, reader: list[str], rate: float, size: int, count: int) -> float:
    """Runs one reader against a host writing count frames; its CPU seconds per frame."""
    host = subprocess.Popen([sys.executable, "-c", HOST, str(rate), str(size), str(count), str(POOL_BYTES)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert host.stdout is not None and host.stdin is not None
    device = host.stdout.readline().strip()
    cpu_before = child_cpu()
    started = time.monotonic()
    result = subprocess.run([device if arg == "{device}" else arg for arg in reader],
                            capture_output=True, text=True, timeout=600)
    wall = time.monotonic() - started
    cpu = child_cpu() - cpu_before
    written_in = float(host.stdout.readline())
    host.stdin.close()
    host.wait()
    line = (result.stdout.strip() or result.stderr.strip()).splitlines()[-1]
    print(f"{name}: host wrote {count} frames of {size} B in {written_in:.2f} s "
          f"({count / written_in:,.0f} frames/s, {count * size / written_in / 1e6:.1f} MB/s of payload); "
          f"reader CPU {cpu / count * 1e6:.2f} us/frame over {wall:.2f} s")
    print(f"    {line}")
    return cpu / count


def bench_record(rate: float, size: int, seconds: float, message_indexes: bool) -> None:
    count = int(rate * seconds)
    # record ends at --count, or (when frames were lost) at --seconds well past the host's end.
    limit = str(seconds * 3 + 15)
    with tempfile.TemporaryDirectory() as directory:
        floor = run_reader("take only", [sys.executable, "-c", TAKE_ONLY, "{device}", str(count)], rate, size, count)
        for suffix in (".mcap", ".pcapng"):
            output = os.path.join(directory, "run" + suffix)
            extra = ["--message-indexes"] if message_indexes and suffix == ".mcap" else []
            cpu = run_reader(f"record {suffix}", [sys.executable, "-m", "creader", "record", "{device}", "-o", output,
                                                  "--count", str(count), "--seconds", limit, "--force", *extra],
                             rate, size, count)
            print(f"    CPU beyond the link's own: {(cpu - floor) * 1e6:.2f} us/frame")
            got = sum(1 for _ in creader.read_recording(output))
            print(f"    read back {got} frames; {os.path.getsize(output) / count:.1f} bytes per frame on disk "
                  f"(line bytes per frame: about {len(creader.encode(1, min(count, POOL_BYTES // size) // 2, 0, bytes(size)))})")


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(fraction * len(ordered)) - 1))]


def replay_round(rate: float, count: int, path: str) -> tuple[str, float, float, float]:
    """One replay; prints its figures, returns the command's p50, p99 (s) and fraction within 1 ms."""
    recorded = (count - 1) / rate
    master, device = os.openpty()
    os.set_blocking(master, False)
    drain = creader.link.Link._over_descriptor(master, "host", 1 << 20, 1.0)
    drain.start()
    started = time.monotonic()
    replay = subprocess.Popen([sys.executable, "-m", "creader", "replay", path, os.ttyname(device)],
                              stderr=subprocess.PIPE, text=True)
    received: list[creader.Frame] = []
    while replay.poll() is None or len(received) < count:
        received += drain.frames(0.2)
        if replay.poll() is not None and not drain.frames(0.5):
            break
    wall = time.monotonic() - started
    _, err = replay.communicate()
    drain.stop()
    os.close(master)
    os.close(device)
    summary = [line for line in err.splitlines() if line.startswith("replay:")][-1]
    took = float(re.search(r"in ([0-9.]+) s", summary).group(1))  # type: ignore[union-attr]
    figures = re.search(r"p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, (\d+) more than 1 ms late", summary)
    assert figures is not None, summary
    sent = int(re.search(r"sent (\d+) frame", summary).group(1))  # type: ignore[union-attr]
    p50, p99, within = float(figures.group(1)) / 1e3, float(figures.group(2)) / 1e3, 1 - int(figures.group(3)) / sent
    print(f"replay of {count} frames at {rate:,.0f} frames/s ({recorded:.2f} s recorded): received {len(received)}; "
          f"the command took {took:.2f} s ({(took / recorded - 1) * 100:+.2f} %), {wall:.2f} s with start-up")
    print(f"    {summary}")
    print(f"    handed to the link: p50 {p50 * 1e3:.2f} ms, p99 {p99 * 1e3:.2f} ms, {within * 100:.2f} % within 1 ms")
    if received:
        # At the other end of the pty, each frame's reception against its due
        # time, less that of the frame received earliest for its due time: what
        # the link's writing, the pty and this process's reading add.
        offsets = [f.rx_ns / 1e9 - f.seq / rate for f in received]
        earliest = min(offsets)
        late = [offset - earliest for offset in offsets]
        print(f"    as received, after the earliest: p50 {percentile(late, 0.5) * 1e3:.2f} ms, "
              f"p99 {percentile(late, 0.99) * 1e3:.2f} ms, "
              f"{sum(value <= 0.001 for value in late) / len(late) * 100:.2f} % within 1 ms")
    return summary, p50, p99, within


def bench_replay(rate: float, seconds: float, rounds: int) -> None:
    count = int(rate * seconds)
    print("load average " + " ".join(f"{load:.2f}" for load in os.getloadavg()))
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "run.mcap")
        start_ns = time.time_ns()
        with creader.Recorder(path) as recorder:
            for seq in range(count):
                recorder.write(creader.Frame(1, seq, 0, bytes(64), rx_ns=start_ns + int(seq * 1e9 / rate)))
        results = [replay_round(rate, count, path) for _ in range(rounds)]
    if rounds > 1:
        p50s, p99s, withins = zip(*(result[1:] for result in results))
        print(f"median of {rounds} rounds, handed to the link: p50 {statistics.median(p50s) * 1e3:.2f} ms, "
              f"p99 {statistics.median(p99s) * 1e3:.2f} ms, {statistics.median(withins) * 100:.2f} % within 1 ms")
    print("load average " + " ".join(f"{load:.2f}" for load in os.getloadavg()))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", choices=("record", "replay"))
    parser.add_argument("--rate", type=float)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--message-indexes", action="store_true", help="record: MCAP with Message Index records")
    parser.add_argument("--rounds", type=int, default=1, help="replay: how many times to play it")
    args = parser.parse_args()
    if args.what == "record":
        bench_record(args.rate or 200_000, args.size, args.seconds or 5, args.message_indexes)
    else:
        bench_replay(args.rate or 10_000, args.seconds or 10, args.rounds)


if __name__ == "__main__":
    main()
