"""The whole receive path: a writer process pushes frames through a
pseudo-terminal into _creader.Reader, beside the reader a Python user would
otherwise write with pyserial.

Each run gets a fresh pty (slave in raw mode). A writer process, this script
started again with --writer, writes to the master; the reader under test opens
the slave by path and the main thread collects the frames:

  Reader    _creader.Reader(slave), drained with poll_batch(100) (whole batches);
  pyserial  serial.Serial(slave, timeout=0.1) read in a thread with
            read(in_waiting or 1), decoded with deframe_bench.python_deframe
            (cobs package, binascii.crc_hqx, protobuf runtime); each read's
            frames go to the main thread as one list through a queue.Queue.

Per payload size and reader:

  saturated  a fixed number of pre-encoded frames written in large chunks as
             fast as the pty takes them: frames/s, MB/s of line bytes (stuffed
             frames with delimiters), and process CPU seconds per million
             frames (every thread of the reading process; the writer is
             another process and is not counted);
  paced      small bursts of frames with pauses, each frame stamped with
             CLOCK_MONOTONIC just before its write; the main thread takes
             now - ts_ns as each batch comes out: latency p50/p99, and CPU
             per million frames at that rate;
  +thread    a pure-Python CPU-bound thread in the reading process, during
             a paced run and during a saturated stream read for as long as the
             thread's solo run (measured first in every round): its
             iterations/s as a share of solo, and the readers' frames/s and
             latency beside it.

Every run checks that all frames arrived (none shed by the Reader's inbox)
and compares a sample of them (stream, seq, timestamp, payload) with what was
written, so both readers are shown to get the same frames. Each figure is the
median over --repeats rounds. Every wait is bounded; the writer is terminated
and the reader stopped whatever happens.

  python bench/reader_bench.py [--sizes 64,1024] [--repeats 3] [--seconds 2]
"""

from __future__ import annotations

import argparse
import math
import os
import queue
import select
import statistics
import subprocess
import sys
import threading
import time
import tty
from dataclasses import dataclass
from pathlib import Path

import serial
from cobs import cobs

import _creader

sys.path.insert(0, str(Path(__file__).resolve().parent))
import deframe_bench  # noqa: E402
from deframe_bench import zs_wire  # noqa: E402

TARGET_RATIO_AT_64_BYTES = 5.0
TARGET_THREAD_SHARE = 0.90

STREAM_ID = 7
CAPTURE_START_NS = 1_700_000_000_000_000_000  # make_capture's default
CAPTURE_STEP_NS = 1_000_000
POOL_FRAMES = 1024  # distinct frames the saturated writer cycles through
SAMPLE_EVERY = 997  # prime, so samples land at every offset of the pool
POLL_TIMEOUT_MS = 100
READ_TIMEOUT_S = 0.1
STARTUP_TIMEOUT_S = 30.0
RUN_SLACK_S = 20.0  # beyond the longest plausible run, before a run counts as stuck
SLOWEST_PLAUSIBLE_FPS = 5_000
KERNEL_ITERATIONS = 1000
NS_PER_US = 1000

READER = "Reader"
PYSERIAL = "pyserial"
SATURATED = "saturated"
PACED = "paced"


class RunFailed(Exception):
    pass


def expected_payload(seq: int, size: int) -> bytes:
    """make_capture's payload for a frame's seq, so any frame can be checked alone."""
    return bytes((seq - 1 + k) & 0xFF for k in range(size))


# --- writer process -----------------------------------------------------------

def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def stamped_frame(seq: int, payload: bytes) -> bytes:
    """Stuffed by the cobs package's C encoder rather than zs_wire's Python
    loop, so only microseconds pass between the stamp and the write."""
    return cobs.encode(zs_wire.encode_frame(STREAM_ID, seq, time.monotonic_ns(), payload)) + b"\x00"


def writer_main(fd: int, mode: str, size: int, frames: int, burst: int, pause_us: int) -> None:
    """Prepares everything, says "ready", waits for "go" on stdin, then writes."""
    if mode == SATURATED:
        pool = zs_wire.make_capture(POOL_FRAMES, size, stream_id=STREAM_ID)
    else:
        payloads = [expected_payload(seq, size) for seq in range(1, 257)]
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    if mode == SATURATED:
        written = 0
        while not frames or written < frames:  # 0: until killed
            write_all(fd, pool)
            written += POOL_FRAMES
        return
    next_burst = time.monotonic()
    for first in range(1, frames + 1, burst):
        for seq in range(first, min(first + burst, frames + 1)):
            write_all(fd, stamped_frame(seq, payloads[(seq - 1) & 0xFF]))
        next_burst += pause_us / 1e6
        delay = next_burst - time.monotonic()
        if delay > 0:
            time.sleep(delay)


# --- reading side ---------------------------------------------------------------

class NativeSource:
    def __init__(self, path: str, max_depth: int):
        self._reader = _creader.Reader(path, max_depth)

    def start(self) -> None:
        self._reader.start()

    def take(self) -> list:
        return self._reader.poll_batch(POLL_TIMEOUT_MS)

    def lost(self) -> int:
        return self._reader.dropped()

    def stop(self) -> None:
        self._reader.stop()


class SerialThreadSource:
    """A pyserial port read by a thread of its own, which queues each read's
    frames for the main thread as one list; subclasses decode in _read_loop."""

    thread_name = "pyserial-reader"

    def __init__(self, path: str):
        self._port = serial.Serial(path, timeout=READ_TIMEOUT_S)
        self._batches: queue.Queue[list] = queue.Queue()
        self._running = True
        self._thread = threading.Thread(target=self._read_loop, name=self.thread_name, daemon=True)

    def _read_loop(self) -> None:
        raise NotImplementedError

    def start(self) -> None:
        self._thread.start()

    def take(self) -> list:
        try:
            return self._batches.get(timeout=POLL_TIMEOUT_MS / 1000)
        except queue.Empty:
            return []

    def lost(self) -> int:
        return 0

    def stop(self) -> None:
        self._running = False
        if self._thread.is_alive():
            self._thread.join(READ_TIMEOUT_S * 20)
        self._port.close()


class PyserialSource(SerialThreadSource):
    """What a competent user writes: a reader thread that decodes whatever has
    arrived and queues each read's frames as one list."""

    def __init__(self, path: str, header_class):
        self._header_class = header_class
        super().__init__(path)

    def _read_loop(self) -> None:
        pending = b""
        while self._running:
            data = self._port.read(self._port.in_waiting or 1)
            if not data:
                continue
            pending += data
            frames, used = deframe_bench.python_deframe(pending, self._header_class)
            pending = pending[used:]
            if frames:
                self._batches.put(frames)


class CpuBoundThread:
    """A pure-Python arithmetic loop; reports iterations per second of its own
    wall time."""

    def __init__(self):
        self._running = True
        self.iterations_per_s = 0.0
        self._thread = threading.Thread(target=self._spin, name="cpu-bound")

    def _spin(self) -> None:
        x, blocks = 1, 0
        start = time.perf_counter()
        while self._running:
            for _ in range(KERNEL_ITERATIONS):
                x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            blocks += 1
        self.iterations_per_s = blocks * KERNEL_ITERATIONS / (time.perf_counter() - start)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> float:
        self._running = False
        self._thread.join()
        return self.iterations_per_s


def solo_thread_rate(seconds: float) -> float:
    thread = CpuBoundThread()
    thread.start()
    time.sleep(seconds)
    return thread.stop()


@dataclass
class Run:
    frames: int
    line_bytes: int | None  # known in advance only for the pre-encoded saturated stream
    seconds: float
    cpu_s: float
    latencies_ns: list[int]
    thread_rate: float | None
    reads: int | None = None  # the C floor's reads that returned bytes

    @property
    def fps(self) -> float:
        return self.frames / self.seconds

    @property
    def mb_per_s(self) -> float:
        return self.line_bytes / 1e6 / self.seconds

    @property
    def cpu_s_per_mframe(self) -> float:
        return self.cpu_s / self.frames * 1e6


def read_line(proc: subprocess.Popen, timeout_s: float) -> str:
    ready, _, _ = select.select([proc.stdout], [], [], timeout_s)
    line = proc.stdout.readline() if ready else ""
    if not line:
        raise RunFailed(f"writer did not report in {timeout_s:g} s (exit code {proc.poll()})")
    return line


def check_sample(kind: str, mode: str, size: int, index: int, frame, go_ns: int) -> None:
    if mode == SATURATED:
        seq = index % POOL_FRAMES + 1
        ts_ok = frame.ts_ns == CAPTURE_START_NS + (seq - 1) * CAPTURE_STEP_NS
    else:
        seq = index + 1
        ts_ok = go_ns <= frame.ts_ns <= time.monotonic_ns()
    payload_ok = bytes(frame.payload) == expected_payload(seq, size)
    if frame.stream_id != STREAM_ID or frame.seq != seq or not ts_ok or not payload_ok:
        raise RunFailed(f"{kind} {mode} {size} B, frame {index}: got stream {frame.stream_id} seq {frame.seq} "
                        f"ts {frame.ts_ns} payload {bytes(frame.payload[:8]).hex()}..., expected seq {seq}")


def run_once(kind: str, mode: str, size: int, frames: int | None, line_bytes: int | None,
             args: argparse.Namespace, header_class, with_thread: bool) -> Run:
    """frames None: a saturated stream read for --seconds, whatever it brings."""
    if mode == SATURATED:
        writer_args = [SATURATED, size, frames or 0, 0, 0]
        limit_s = frames / SLOWEST_PLAUSIBLE_FPS + RUN_SLACK_S if frames else args.seconds
    else:
        writer_args = [PACED, size, frames, args.burst, args.pause_us]
        limit_s = args.seconds + RUN_SLACK_S
    master, slave = os.openpty()
    writer = source = thread = None
    try:
        tty.setraw(slave)
        path = os.ttyname(slave)
        source = NativeSource(path, args.max_depth) if kind == READER else PyserialSource(path, header_class)
        writer = subprocess.Popen([sys.executable, __file__, "--writer", str(master), *map(str, writer_args)],
                                  pass_fds=(master,), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        read_line(writer, STARTUP_TIMEOUT_S)
        source.start()
        if with_thread:
            thread = CpuBoundThread()
            thread.start()
        received, latencies, samples = 0, [], []
        go_ns = time.monotonic_ns()
        start, cpu_start = time.perf_counter(), time.process_time()
        writer.stdin.write("go\n")
        writer.stdin.flush()
        deadline = start + limit_s
        while (frames is None or received + source.lost() < frames) and time.perf_counter() < deadline:
            batch = source.take()
            if not batch:
                continue
            if mode == PACED:
                now_ns = time.monotonic_ns()
                latencies.extend(now_ns - f.ts_ns for f in batch)
            first_sample = -received % SAMPLE_EVERY
            samples.extend((received + i, batch[i]) for i in range(first_sample, len(batch), SAMPLE_EVERY))
            received += len(batch)
        seconds, cpu_s = time.perf_counter() - start, time.process_time() - cpu_start
        thread_rate = thread.stop() if thread else None
        thread = None
        lost = source.lost()
        if received != (frames or received) or lost or not received:
            raise RunFailed(f"{kind} {mode} {size} B: received {received} of {frames or 'unbounded'} frames "
                            f"in {seconds:.1f} s, {lost} dropped by the inbox")
        for index, frame in samples:
            check_sample(kind, mode, size, index, frame, go_ns)
        return Run(received, line_bytes, seconds, cpu_s, latencies, thread_rate)
    finally:
        if thread:
            thread.stop()
        if writer:
            writer.kill()
            writer.wait()
            writer.stdin.close()
            writer.stdout.close()
        if source:
            source.stop()
        os.close(master)
        os.close(slave)


def percentile(values: list[int], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, math.ceil(fraction * len(ordered)) - 1)]


def check_cobs_package_matches_zs_wire(sizes: list[int]) -> None:
    """The paced writer stuffs with the cobs package; it must produce zs_wire's bytes."""
    for size in sizes:
        for seq in range(1, 257):
            frame = zs_wire.encode_frame(STREAM_ID, seq, CAPTURE_START_NS, expected_payload(seq, size))
            if cobs.encode(frame) != zs_wire.cobs_encode(frame):
                sys.exit(f"cobs package and zs_wire stuff a {size}-byte frame differently (seq {seq})")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--writer":
        fd, mode, *numbers = sys.argv[2:]
        writer_main(int(fd), mode, *map(int, numbers))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="64,1024", help="payload sizes in bytes")
    parser.add_argument("--frames", default="64:1000000,1024:120000",
                        help="frames per saturated run, per payload size (rounded up to whole pools of "
                             f"{POOL_FRAMES})")
    parser.add_argument("--repeats", type=int, default=3, help="rounds; each figure is the median")
    parser.add_argument("--seconds", type=float, default=2.0,
                        help="length of paced runs, of saturated runs beside the CPU-bound thread, "
                             "and of its solo run")
    parser.add_argument("--max-depth", type=int, default=1 << 20,
                        help="Reader inbox bound; the default holds a whole saturated run, because at "
                             "4096 a busy Python thread delays poll_batch long enough for the inbox to shed")
    parser.add_argument("--burst", type=int, default=8, help="frames per burst in paced runs")
    parser.add_argument("--pause-us", type=int, default=2000, help="burst period in paced runs")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    saturated_frames = {int(k): int(v) for k, v in (item.split(":") for item in args.frames.split(","))}
    saturated_frames = {size: -(-saturated_frames.get(size, 60000) // POOL_FRAMES) * POOL_FRAMES
                        for size in sizes}
    saturated_bytes = {size: len(zs_wire.make_capture(POOL_FRAMES, size, stream_id=STREAM_ID))
                       * (saturated_frames[size] // POOL_FRAMES) for size in sizes}
    paced_frames = round(args.seconds * 1e6 / args.pause_us) * args.burst

    check_cobs_package_matches_zs_wire(sizes)
    header_class = deframe_bench.build_header_class()
    kinds = (READER, PYSERIAL)
    runs: dict[tuple, list[Run]] = {}
    solo_rates = []
    try:
        for round_index in range(args.repeats):
            solo_rates.append(solo_thread_rate(args.seconds))
            for size in sizes:
                for kind in kinds:
                    for with_thread in (False, True):
                        # Beside the thread a saturated run lasts as long as the solo run: pyserial
                        # slows down too much there for a fixed count.
                        saturated = ((None, None) if with_thread
                                     else (saturated_frames[size], saturated_bytes[size]))
                        for mode, frames, line_bytes in ((SATURATED, *saturated), (PACED, paced_frames, None)):
                            run = run_once(kind, mode, size, frames, line_bytes, args, header_class, with_thread)
                            runs.setdefault((kind, size, mode, with_thread), []).append(run)
            print(f"round {round_index + 1}/{args.repeats} done", file=sys.stderr)
    except RunFailed as failure:
        sys.exit(f"run failed: {failure}")

    def median(kind, size, mode, with_thread, metric):
        return statistics.median(metric(r) for r in runs[(kind, size, mode, with_thread)])

    solo = statistics.median(solo_rates)
    saturated_counts = ", ".join(f"{saturated_frames[s]} frames at {s} B" for s in sizes)
    print(f"median of {args.repeats} rounds; saturated: {saturated_counts}; "
          f"paced: {paced_frames} frames in bursts of {args.burst} every {args.pause_us} us")
    print(f"Reader max_depth {args.max_depth}; MB/s counts line bytes; CPU is the reading process's "
          f"(all its threads) per million frames; solo CPU-bound thread {solo / 1e6:.2f} M iterations/s")
    print()
    print("{:>8} {:>9} | {:>10} {:>7} {:>7} {:>7} {:>8} {:>8} | {:>10} {:>7} {:>8} {:>8} {:>7}".format(
        "payload", "reader", "frames/s", "MB/s", "CPU s/M", "paced", "p50 us", "p99 us",
        "frames/s", "thread", "p50 us", "p99 us", "thread"))
    print("{:>8} {:>9} | {:>10} {:>7} {:>7} {:>7} {:>8} {:>8} | {:>10} {:>7} {:>8} {:>8} {:>7}".format(
        "", "", "saturated", "", "", "CPU s/M", "paced", "paced",
        "+thread", "satur.", "+thread", "+thread", "paced"))
    ratios, shares = {}, {}
    for size in sizes:
        for kind in kinds:
            fps = median(kind, size, SATURATED, False, lambda r: r.fps)
            mbs = median(kind, size, SATURATED, False, lambda r: r.mb_per_s)
            cpu = median(kind, size, SATURATED, False, lambda r: r.cpu_s_per_mframe)
            paced_cpu = median(kind, size, PACED, False, lambda r: r.cpu_s_per_mframe)
            p50 = median(kind, size, PACED, False, lambda r: percentile(r.latencies_ns, 0.50)) / NS_PER_US
            p99 = median(kind, size, PACED, False, lambda r: percentile(r.latencies_ns, 0.99)) / NS_PER_US
            fps_thread = median(kind, size, SATURATED, True, lambda r: r.fps)
            share_saturated = median(kind, size, SATURATED, True, lambda r: r.thread_rate) / solo
            p50_thread = median(kind, size, PACED, True, lambda r: percentile(r.latencies_ns, 0.50)) / NS_PER_US
            p99_thread = median(kind, size, PACED, True, lambda r: percentile(r.latencies_ns, 0.99)) / NS_PER_US
            share_paced = median(kind, size, PACED, True, lambda r: r.thread_rate) / solo
            ratios[(kind, size)] = fps
            shares[(kind, size)] = (share_saturated, share_paced)
            print(f"{size:>7}B {kind:>9} | {fps:>10,.0f} {mbs:>7.1f} {cpu:>7.2f} {paced_cpu:>7.2f} "
                  f"{p50:>8,.0f} {p99:>8,.0f} | {fps_thread:>10,.0f} {share_saturated:>6.0%} "
                  f"{p50_thread:>8,.0f} {p99_thread:>8,.0f} {share_paced:>6.0%}")
    print()
    if 64 in sizes:
        ratio = ratios[(READER, 64)] / ratios[(PYSERIAL, 64)]
        verdict = "met" if ratio >= TARGET_RATIO_AT_64_BYTES else "NOT met"
        print(f"target Reader >= {TARGET_RATIO_AT_64_BYTES:g}x pyserial frames/s at 64-byte payloads: "
              f"{verdict} ({ratio:.1f}x)")
    for size in sizes:
        for label, share in zip((SATURATED, PACED), shares[(READER, size)]):
            verdict = "met" if share >= TARGET_THREAD_SHARE else "NOT met"
            print(f"target Python thread >= {TARGET_THREAD_SHARE:.0%} of solo while the Reader ingests, "
                  f"{size} B {label}: {verdict} ({share:.0%})")


if __name__ == "__main__":
    main()
