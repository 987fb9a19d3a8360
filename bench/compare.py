"""Every way this project moves frames, side by side with a C floor and with
the peers a Python user would otherwise reach for, in one run.

Receive through a pseudo-terminal. A writer process (this script again, with
--writer) writes to the master; the reader under test opens the slave by
path. Contenders:

  C floor          bench/c_floor.c: poll, read 4096 bytes, count delimiters;
                   nothing is decoded or handed to Python. Every receive
                   figure is also given as a multiple of this one, and its
                   CPU per frame beside its average read. A floor as fast as
                   the writer gets a few frames a read and pays a system call
                   and a wake-up for each few (about 0.6 us per 64 B frame
                   here); with full reads (4095 bytes, all a pty holds for
                   its reader) the same bytes can cost 0.2-0.33 us. So the
                   floor also runs saturated on the writer's CPU, where the
                   writer fills the pty while the floor waits, and the goals
                   compare CPU per frame against the cheaper of the floor's
                   two saturated runs whose reads came back full (at least
                   4000 bytes on average; failing that, the fuller).
  _creader.Reader  drained with poll_batch(100).
  creader link     creader.open(...), drained with frames(0.1).
  creader link iterated, listener, async for
                   the same link read by `for frame in link`, by a listener
                   (link.add_listener(fn), the frames counted in fn, on the
                   link's dispatch thread) and by `async for frame in link`
                   in an event loop; at 64 B only, where their goals are. A
                   thread blocked on the writer's report then stops the link
                   once its I/O thread has decoded every frame written; the
                   consumer takes those still waiting and ends.
  pyserial         reader_bench's pyserial reader thread decoding with the
                   pure-Python pipeline (cobs, binascii.crc_hqx, protobuf).
  pycyphal         pycyphal's serial transport, as its reader thread runs it:
                   pyserial read(max(1, in_waiting)), then its StreamParser;
                   fed pycyphal's own frame format (24-byte header, COBS)
                   with the same payloads.

  saturated  pre-encoded frames written in 64 KiB chunks as fast as the pty
             takes them for --seconds (at most 2^20 frames, the inbox bound
             given to the Reader and the link); the writer then reports how
             many it wrote and the reader must get exactly those: frames/s,
             MB/s of line bytes, and CPU per frame: the reading process's CPU
             time (all its threads; time.process_time, getrusage for the C
             floor) from "go" until the last frame, divided by the frames.
  paced      one frame every max(1 ms, frame bytes / 2 MB/s), stamped with
             CLOCK_MONOTONIC just before its write (ts_ns; pycyphal's
             transfer-ID). Latency is the time from that stamp until the
             frame is in the consumer's hands (the listener's for a
             listener, else the main Python thread's), median (p50) over
             the frames. The C floor hands nothing to Python: its latency is
             from the stamp to the return of the read that brought the
             frame's delimiter, which it records per frame; the stamps come
             from the writer's own copy of what it wrote.
  I/O thread _creader.Reader fed 1 KiB frames paced at 40 MB/s (a burst
             every millisecond): CPU time of its "zs_ep_io" thread from
             /proc/self/task/<tid>/stat, as a share of one core.

Decode from memory: a capture made with tools/zs_wire.py per payload size,
through _creader.deframe, creader.deframe, the pure-Python pipeline
(deframe_bench.python_deframe) and pycyphal's StreamParser over a capture of
its own format: frames/s, MB/s, CPU per frame, as multiples of pure Python.

Send: 64-byte frames through _creader.Reader.send, a creader link's send and
its send_many (256 frames a call), beside pyserial writing 64 frames per
write() after encoding them with the pure-Python pipeline (protobuf,
binascii.crc_hqx, cobs), with creader.encode, and already encoded before the
clock starts, and pyserial writing each frame creader.encode makes as it is
made, one per write(); CPU of the sending process (all threads, including
the native I/O thread that does the writing) per frame. A C floor process
drains the pty's master and reports what it has taken. The Reader drops
beyond 512 queued frames and has no flush, so it never runs more than 256
frames ahead of what the drain has taken; the link flushes every 256
frames. creader.encode alone: CPU per call in a loop, beside its figure at
commit dfb26af (ENCODE_BEFORE_NS).

Every run checks that exactly the frames written arrived and that a sample
of them (every 997th; the C floor's first 64 KiB byte for byte) is what was
written. Each figure is the median of --repeats rounds. A goal's ratio is
taken within each round, against the floor measured in that round, and
given as the median with the least and greatest. The goals are reported,
met or not; they never change the exit status, which is 1 only when a run
fails its checks three times.

  python bench/compare.py [--sizes 8,64,...] [--repeats 3] [--quick] [--goals]
"""

from __future__ import annotations

import argparse
import asyncio
import binascii
import datetime
import functools
import gc
import os
import pickle
import platform
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import serial
from cobs import cobs

import _creader
import creader

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import deframe_bench  # noqa: E402
import reader_bench  # noqa: E402
from deframe_bench import zs_wire  # noqa: E402
from reader_bench import (  # noqa: E402
    CAPTURE_START_NS, CAPTURE_STEP_NS, PACED, POLL_TIMEOUT_MS, POOL_FRAMES, SAMPLE_EVERY,
    SATURATED, STARTUP_TIMEOUT_S, STREAM_ID, Run, RunFailed, expected_payload, percentile, write_all)

DEFAULT_SIZES = "8,64,256,1024,4096,16384"
MAX_DEPTH = 1 << 20  # the inbox bound of the Reader and the link; saturated runs write fewer frames
WRITE_CHUNK_BYTES = 64 * 1024
RATE_TICK_S = 0.001  # a paced-rate writer writes a chunk every tick
PACED_MIN_INTERVAL_US = 1000  # 1,000 frames/s, where the latency goal is set
PACED_BYTES_PER_S = 2e6  # keeps the slowest contender below saturation at 16 KiB
RUN_SLACK_S = 20.0
ATTEMPTS = 3
KEEP_BYTES = 64 * 1024  # what c_floor keeps of the start of its stream

IO_THREAD_NAME = "zs_ep_io"
IO_RATE_BYTES_PER_S = 40e6
IO_RATE_PAYLOAD = 1024

SEND_PAYLOAD = 64
SEND_STREAM_ID = 3
SEND_START_NS = 1_700_000_000_123_456_789
PYSERIAL_FRAMES_PER_WRITE = 64
READER_SEND_WINDOW = 256  # frames sent and not yet drained, well below the Reader's 512
LINK_FLUSH_EVERY = 256
FLUSH_TIMEOUT_S = 10.0
SEND_WRITE_TIMEOUT_S = 10.0
PROGRESS_READ_BYTES = 64 * 1024  # a pipe's worth of the drain's reports

CYPHAL_SUBJECT_ID = 1234
CYPHAL_NODE_ID = 42
CYPHAL_MAX_PAYLOAD = 1 << 30  # what pycyphal's SerialTransport gives its parser

ZS, CYPHAL = "zs", "cyphal"
C_FLOOR = "C floor"
C_FLOOR_FULL = "C floor, full reads"
FULL_READ_BYTES = 4000  # an average read this long is full: a pty hands over at most 4095
READER, LINK, PYSERIAL, PYCYPHAL = "_creader.Reader", "creader link", "pyserial", "pycyphal"
LINK_ITERATE, LINK_LISTEN, LINK_ASYNC = (LINK + " iterated", LINK + " listener", LINK + " async for")
RECEIVERS = (C_FLOOR, READER, LINK, LINK_ITERATE, LINK_LISTEN, LINK_ASYNC, PYSERIAL, PYCYPHAL)
# The other ways of taking a link's frames cost what frames() costs at other
# sizes too; measured where their goals are, they keep the full run short.
LINK_STYLES = (LINK_ITERATE, LINK_LISTEN, LINK_ASYNC)
GOAL_SIZE = 64
WATCH_INTERVAL_S = 0.001  # how often the end of a pushed stream is looked for, once the writer has stopped
CDEFRAME, PDEFRAME, PURE_PYTHON = "_creader.deframe", "creader.deframe", "pure Python"
PYCYPHAL_PARSER = "pycyphal StreamParser"
DECODERS = (CDEFRAME, PDEFRAME, PURE_PYTHON, PYCYPHAL_PARSER)
READER_SEND, LINK_SEND = READER + ".send", LINK + " send"
LINK_SEND_MANY = LINK + f" send_many, {LINK_FLUSH_EVERY} frames per call"
PYSERIAL_SEND = f"pyserial, {PYSERIAL_FRAMES_PER_WRITE} frames per write"
PYSERIAL_CREADER_ENCODE = f"pyserial + creader.encode, {PYSERIAL_FRAMES_PER_WRITE} frames per write"
PYSERIAL_ENCODE_EACH = "pyserial + creader.encode, one frame per write"
PYSERIAL_PREENCODED = f"pyserial, pre-encoded, {PYSERIAL_FRAMES_PER_WRITE} frames per write"
SENDERS = (READER_SEND, LINK_SEND, LINK_SEND_MANY, PYSERIAL_SEND, PYSERIAL_CREADER_ENCODE, PYSERIAL_ENCODE_EACH,
           PYSERIAL_PREENCODED)
ENCODE = "creader.encode"
ENCODE_BATCH = 1024  # calls per timed loop

# creader.encode of a 64 B payload before its header was written by
# straight-line code and COBS copied whole runs: encode_run(0.3) against a
# build of commit dfb26af (the parent of the commit that did both; built with
# `pip install --target` from `git archive dfb26af`, outside the repository)
# on the 15-core machine, 2026-12-17, median of 5 runs at load average 5-8.
# Beside it in the same minutes, the code of that day measured 414-430 ns.
ENCODE_BEFORE_NS = 912.0
ENCODE_BEFORE_COMMIT = "dfb26af"


def size_label(size: int) -> str:
    return f"{size >> 10} KiB" if size >= 1024 and size % 1024 == 0 else f"{size} B"


def payloads(size: int) -> list[bytes]:
    """expected_payload for every seq, indexed by (seq - 1) & 0xFF, built by slicing."""
    pattern = bytes(range(256)) * (size // 256 + 2)
    return [pattern[offset:offset + size] for offset in range(256)]


# --- pycyphal's format --------------------------------------------------------------

def cyphal():
    """pycyphal, imported only where used: it pulls in numpy and its DSDL tooling."""
    import pycyphal.transport as transport
    import pycyphal.transport.serial as serial_transport
    # Not re-exported by the package; SerialTransport's reader thread uses it exactly so.
    from pycyphal.transport.serial._stream_parser import StreamParser
    return transport, serial_transport.SerialFrame, StreamParser


def cyphal_frame(seq: int, stamp: int, payload: bytes) -> bytes:
    """One pycyphal serial frame: seq in the frame index, the stamp in the transfer-ID."""
    transport, frame_class, _ = cyphal()
    frame = frame_class(priority=transport.Priority.NOMINAL, transfer_id=stamp, index=seq, end_of_transfer=True,
                        payload=memoryview(payload), source_node_id=CYPHAL_NODE_ID, destination_node_id=None,
                        data_specifier=transport.MessageDataSpecifier(CYPHAL_SUBJECT_ID), user_data=0)
    room = frame_class.calc_cobs_size(len(payload) + frame_class.NUM_OVERHEAD_BYTES_EXCEPT_DELIMITERS_AND_ESCAPING) + 2
    return bytes(frame.compile_into(bytearray(room)))


def zs_frame(seq: int, stamp: int, payload: bytes) -> bytes:
    return cobs.encode(zs_wire.encode_frame(STREAM_ID, seq, stamp, payload)) + b"\x00"


ENCODERS = {ZS: zs_frame, CYPHAL: cyphal_frame}


def pool(wire: str, size: int, frames: int = POOL_FRAMES) -> list[bytes]:
    """make_capture's frames (seq from 1, 1 ms apart) in either format, one bytes per frame."""
    variants = payloads(size)
    return [ENCODERS[wire](seq, CAPTURE_START_NS + (seq - 1) * CAPTURE_STEP_NS, variants[(seq - 1) & 0xFF])
            for seq in range(1, frames + 1)]


# --- writer process -------------------------------------------------------------------

def chunked(frames: list[bytes], chunk_bytes: int) -> list[tuple[bytes, int, int]]:
    """Consecutive frames joined into chunks of about chunk_bytes: (data, frames, bytes)."""
    chunks, current, current_bytes = [], [], 0
    for frame in frames:
        current.append(frame)
        current_bytes += len(frame)
        if current_bytes >= chunk_bytes:
            chunks.append((b"".join(current), len(current), current_bytes))
            current, current_bytes = [], 0
    if current:
        chunks.append((b"".join(current), len(current), current_bytes))
    return chunks


def timed_writer(fd: int, pool_path: str, seconds: str, bytes_per_s: str) -> Callable[[], tuple[int, int]]:
    """Writes the pool round and round for that many seconds, in chunks of
    64 KiB as fast as the pty takes them, or (bytes_per_s not 0) a chunk of
    that rate's worth every millisecond; stops between chunks, and before
    MAX_DEPTH frames, so that no reader's inbox can shed any however far its
    Python side lags."""
    with open(pool_path, "rb") as f:
        frames = pickle.load(f)
    rate = float(bytes_per_s)
    chunks = chunked(frames, max(1, int(rate * RATE_TICK_S)) if rate else WRITE_CHUNK_BYTES)
    duration = float(seconds)

    def write() -> tuple[int, int]:
        written_frames = written_bytes = 0
        start = next_chunk = time.monotonic()
        while time.monotonic() - start < duration:
            for data, frame_count, byte_count in chunks:
                if written_frames + frame_count > MAX_DEPTH:
                    return written_frames, written_bytes
                write_all(fd, data)
                written_frames += frame_count
                written_bytes += byte_count
                if rate:
                    next_chunk += RATE_TICK_S
                    time.sleep(max(0.0, next_chunk - time.monotonic()))
                if time.monotonic() - start >= duration:
                    break
        return written_frames, written_bytes
    return write


def paced_writer(fd: int, wire: str, size: str, count: str, interval_us: str,
                 save_path: str) -> Callable[[], tuple[int, int]]:
    """Writes count frames one at a time, each stamped just before its write;
    keeps a copy of them in save_path unless that is "-"."""
    variants = payloads(int(size))
    encode = ENCODERS[wire]
    if wire == CYPHAL:
        cyphal()  # imported now rather than between the first stamp and its write

    def write() -> tuple[int, int]:
        sent = []
        next_frame = time.monotonic()
        for seq in range(1, int(count) + 1):
            frame = encode(seq, time.monotonic_ns(), variants[(seq - 1) & 0xFF])
            write_all(fd, frame)
            sent.append(frame)
            next_frame += int(interval_us) / 1e6
            time.sleep(max(0.0, next_frame - time.monotonic()))
        if save_path != "-":
            Path(save_path).write_bytes(b"".join(sent))
        return len(sent), sum(map(len, sent))
    return write


def writer_main(fd: int, mode: str, *args: str) -> None:
    """Prepares, says "ready", waits for "go", writes, then says "wrote FRAMES BYTES"."""
    write = paced_writer(fd, *args) if mode == PACED else timed_writer(fd, *args)
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    frames, line_bytes = write()
    print(f"wrote {frames} {line_bytes}", flush=True)


class Writer:
    """The writer process, started and prepared; go() lets it write."""

    def __init__(self, master: int, mode: str, *args: object):
        self._proc = subprocess.Popen(
            [sys.executable, __file__, "--writer", str(master), mode, *map(str, args)],
            pass_fds=(master,), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        expect_line(self._proc, "writer", "ready")

    def run_on(self, cpu: int) -> None:
        os.sched_setaffinity(self._proc.pid, {cpu})

    def go(self) -> None:
        self._proc.stdin.write("go\n")
        self._proc.stdin.flush()

    def report(self, timeout_s: float) -> tuple[int, int] | None:
        """(frames, bytes) written, once the writer has finished; None until then."""
        ready, _, _ = select.select([self._proc.stdout], [], [], timeout_s)
        if not ready:
            return None
        line = self._proc.stdout.readline().split()
        if len(line) != 3 or line[0] != "wrote":
            raise RunFailed(f"writer failed (exit code {self._proc.poll()})")
        return int(line[1]), int(line[2])

    def close(self) -> None:
        self._proc.kill()
        self._proc.wait()
        self._proc.stdin.close()
        self._proc.stdout.close()


def expect_line(proc: subprocess.Popen, what: str, expected: str) -> None:
    ready, _, _ = select.select([proc.stdout], [], [], STARTUP_TIMEOUT_S)
    line = proc.stdout.readline().strip() if ready else ""
    if line != expected:
        raise RunFailed(f"{what} did not say {expected!r} in {STARTUP_TIMEOUT_S:g} s "
                        f"(said {line!r}, exit code {proc.poll()})")


# --- reading side ---------------------------------------------------------------------

class LinkSource:
    def __init__(self, path: str, max_depth: int):
        self._link = creader.open(path, max_depth)

    def start(self) -> None:
        self._link.start()

    def take(self) -> list:
        return self._link.frames(POLL_TIMEOUT_MS / 1000)

    def lost(self) -> int:
        stats = self._link.stats()
        return stats["dropped"] + stats["decode_errors"]

    def stop(self) -> None:
        self._link.stop()


class CyphalSource(reader_bench.SerialThreadSource):
    """pycyphal's SerialTransport reader thread without the transport around
    it: read what is waiting, stamp the chunk, feed the StreamParser. Each
    read's frames go to the main thread as one list, as for pyserial."""

    thread_name = "pycyphal-reader"

    def __init__(self, path: str):
        transport, _, parser_class = cyphal()
        self._timestamp_class = transport.Timestamp
        self._parser = parser_class(self._on_frame, CYPHAL_MAX_PAYLOAD)
        self._parsed: list = []
        self._invalid = 0
        super().__init__(path)

    def _on_frame(self, _timestamp, _raw, frame) -> None:
        if frame is None:
            self._invalid += 1
        else:
            self._parsed.append(frame)

    def _read_loop(self) -> None:
        while self._running:
            chunk = self._port.read(max(1, self._port.in_waiting))
            self._parser.process_next_chunk(chunk, self._timestamp_class.now())
            if self._parsed:
                self._batches.put(self._parsed)
                self._parsed = []

    def lost(self) -> int:
        return self._invalid


def check_cyphal_sample(kind: str, mode: str, size: int, index: int, frame, go_ns: int) -> None:
    """reader_bench.check_sample for pycyphal's frames."""
    seq = index % POOL_FRAMES + 1 if mode == SATURATED else index + 1
    if mode == SATURATED:
        stamp_ok = frame.transfer_id == CAPTURE_START_NS + (seq - 1) * CAPTURE_STEP_NS
    else:
        stamp_ok = go_ns <= frame.transfer_id <= time.monotonic_ns()
    if (frame.index != seq or not stamp_ok or frame.source_node_id != CYPHAL_NODE_ID
            or frame.data_specifier.subject_id != CYPHAL_SUBJECT_ID
            or bytes(frame.payload) != expected_payload(seq, size)):
        raise RunFailed(f"{kind} {mode} {size} B, frame {index}: got index {frame.index} "
                        f"transfer-ID {frame.transfer_id}, expected index {seq}")


@dataclass(frozen=True)
class Receiver:
    name: str
    wire: str
    make_source: Callable[[str], object] | None  # None: the C floor, or a link that pushes its frames
    # A link's frames pushed to a consumer: (link, paced, samples, latencies, watcher) -> frames received
    consume: Callable[..., int] | None = None

    def stamp(self, frame) -> int:
        return frame.transfer_id if self.wire == CYPHAL else frame.ts_ns

    def check_sample(self, mode: str, size: int, index: int, frame, go_ns: int) -> None:
        check = check_cyphal_sample if self.wire == CYPHAL else reader_bench.check_sample
        check(self.name, mode, size, index, frame, go_ns)


def receivers(header_class) -> dict[str, Receiver]:
    return {
        C_FLOOR: Receiver(C_FLOOR, ZS, None),
        READER: Receiver(READER, ZS, lambda path: reader_bench.NativeSource(path, MAX_DEPTH)),
        LINK: Receiver(LINK, ZS, lambda path: LinkSource(path, MAX_DEPTH)),
        LINK_ITERATE: Receiver(LINK_ITERATE, ZS, None, iterate_link),
        LINK_LISTEN: Receiver(LINK_LISTEN, ZS, None, listen_to_link),
        LINK_ASYNC: Receiver(LINK_ASYNC, ZS, None, iterate_link_async),
        PYSERIAL: Receiver(PYSERIAL, ZS, lambda path: reader_bench.PyserialSource(path, header_class)),
        PYCYPHAL: Receiver(PYCYPHAL, CYPHAL, CyphalSource),
    }


@dataclass
class Bench:
    """What every run needs: options, the scratch directory, the pools on disk."""
    args: argparse.Namespace
    scratch: Path
    header_class: object
    pool_files: dict[tuple[str, int], Path]

    def pool_file(self, wire: str, size: int) -> Path:
        if (wire, size) not in self.pool_files:
            path = self.scratch / f"pool-{wire}-{size}.pickle"
            with open(path, "wb") as f:
                pickle.dump(pool(wire, size), f)
            self.pool_files[(wire, size)] = path
        return self.pool_files[(wire, size)]


def paced_plan(wire: str, size: int, seconds: float) -> tuple[int, int]:
    """(frames, interval in microseconds) of a paced run."""
    frame_bytes = len(ENCODERS[wire](1, CAPTURE_START_NS, bytes(size)))
    interval_us = max(PACED_MIN_INTERVAL_US, round(frame_bytes / PACED_BYTES_PER_S * 1e6))
    return max(16, round(seconds * 1e6 / interval_us)), interval_us


def open_pty() -> tuple[int, int, str]:
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def receive_run(bench: Bench, receiver: Receiver, mode: str, size: int, full_reads: bool = False) -> Run:
    """full_reads (the C floor, saturated only): the floor and the writer share
    one CPU, so the writer fills the pty while the floor waits."""
    args = bench.args
    if mode == SATURATED:
        writer_args = (SATURATED, bench.pool_file(receiver.wire, size), args.seconds, 0)
        paced_frames, limit_s = 0, args.seconds + RUN_SLACK_S
    else:
        paced_frames, interval_us = paced_plan(receiver.wire, size, args.paced_seconds)
        save = bench.scratch / "paced-written.bin" if receiver.make_source is None else "-"
        writer_args = (PACED, receiver.wire, size, paced_frames, interval_us, save)
        limit_s = paced_frames * interval_us / 1e6 + RUN_SLACK_S
    master, slave, path = open_pty()
    writer = None
    try:
        writer = Writer(master, *writer_args)
        if receiver.consume is not None:
            return pushed_receive(receiver, writer, path, mode, size, limit_s)
        if receiver.make_source is None:
            cpu = min(os.sched_getaffinity(0)) if full_reads else None
            if cpu is not None:
                writer.run_on(cpu)
            return c_floor_receive(bench, writer, path, mode, size, paced_frames, limit_s, cpu)
        return python_receive(receiver, writer, path, mode, size, limit_s)
    finally:
        if writer:
            writer.close()
        os.close(master)
        os.close(slave)


@dataclass
class Collected:
    received: int
    samples: list  # (index, frame) for every SAMPLE_EVERY-th frame
    written: tuple[int, int] | None  # (frames, bytes) once the writer reported them
    last_frame: float  # perf_counter when the last batch came


def collect_frames(source, writer: Writer, start: float, limit_s: float,
                   on_batch: Callable[[list], None] | None = None) -> Collected:
    """Takes batches from source until every frame the writer reports written
    has arrived or been lost, or limit_s after start."""
    got = Collected(0, [], None, start)
    while time.perf_counter() < start + limit_s:
        batch = source.take()
        if batch:
            got.last_frame = time.perf_counter()
            if on_batch is not None:
                on_batch(batch)
            first_sample = -got.received % SAMPLE_EVERY
            got.samples.extend((got.received + i, batch[i])
                               for i in range(first_sample, len(batch), SAMPLE_EVERY))
            got.received += len(batch)
        if got.written is None:
            got.written = writer.report(0)
        if got.written is not None and got.received + source.lost() >= got.written[0]:
            break
    return got


def python_receive(receiver: Receiver, writer: Writer, path: str, mode: str, size: int, limit_s: float) -> Run:
    source = receiver.make_source(path)
    try:
        source.start()
        latencies: list[int] = []

        def stamp_latencies(batch: list) -> None:
            if mode == PACED:
                now_ns = time.monotonic_ns()
                latencies.extend(now_ns - receiver.stamp(f) for f in batch)

        go_ns = time.monotonic_ns()
        start, cpu_start = time.perf_counter(), time.process_time()
        writer.go()
        got = collect_frames(source, writer, start, limit_s, stamp_latencies)
        cpu_s = time.process_time() - cpu_start
        lost = source.lost()
    finally:
        source.stop()
    written = got.written
    if written is None or got.received != written[0] or lost:
        raise RunFailed(f"{receiver.name} {mode} {size} B: received {got.received} of "
                        f"{written[0] if written else 'an unreported number of'} frames, {lost} lost")
    for index, frame in got.samples:
        receiver.check_sample(mode, size, index, frame, go_ns)
    return Run(got.received, written[1], got.last_frame - start, cpu_s, latencies, None)


# Each consumer keeps every SAMPLE_EVERY-th frame and, paced, each frame's
# latency, with the least per-frame work a counting loop can do: what it
# costs beyond that is the link's. Each ends once the watcher has stopped the
# link and the frames still waiting have been taken.

def iterate_link(link: creader.Link, paced: bool, samples: list, latencies: list[int],
                 _watcher: threading.Thread) -> int:
    received = next_sample = 0
    for frame in link:
        if paced:
            latencies.append(time.monotonic_ns() - frame.ts_ns)
        if received == next_sample:
            samples.append((received, frame))
            next_sample += SAMPLE_EVERY
        received += 1
    return received


def iterate_link_async(link: creader.Link, paced: bool, samples: list, latencies: list[int],
                       _watcher: threading.Thread) -> int:
    async def consume() -> int:
        received = next_sample = 0
        async for frame in link:
            if paced:
                latencies.append(time.monotonic_ns() - frame.ts_ns)
            if received == next_sample:
                samples.append((received, frame))
                next_sample += SAMPLE_EVERY
            received += 1
        return received
    return asyncio.run(consume())


def listen_to_link(link: creader.Link, paced: bool, samples: list, latencies: list[int],
                   watcher: threading.Thread) -> int:
    """Counts in a listener until the watcher has stopped the link: stop()
    returns once the listeners' thread has handed out every frame taken."""
    received = next_sample = 0

    def on_frame(frame) -> None:
        nonlocal received, next_sample
        if paced:
            latencies.append(time.monotonic_ns() - frame.ts_ns)
        if received == next_sample:
            samples.append((received, frame))
            next_sample += SAMPLE_EVERY
        received += 1

    link.add_listener(on_frame)
    watcher.join()
    # stop() waits only so long for the listeners' thread: wait on for a lagging one.
    arrived, deadline = link.stats()["frames_in"], time.monotonic() + RUN_SLACK_S
    while received < arrived and time.monotonic() < deadline:
        time.sleep(WATCH_INTERVAL_S)
    return received


def stop_once_all_arrived(link: creader.Link, writer: Writer, limit_s: float) -> tuple[threading.Thread, list]:
    """A thread that waits (blocked, holding no lock) for the writer's report,
    then until the link's I/O thread has decoded every frame written, then
    stops the link: the consumer takes the frames still waiting and ends. It
    stops the link at the deadline too, so a run that lost frames ends and fails."""
    written: list = []

    def watch() -> None:
        deadline = time.monotonic() + limit_s
        try:
            written.append(writer.report(limit_s))
            while written[0] is not None and time.monotonic() < deadline:
                stats = link.stats()
                if stats["frames_in"] + stats["decode_errors"] >= written[0][0]:
                    break
                time.sleep(WATCH_INTERVAL_S)
        finally:
            link.stop()
    return threading.Thread(target=watch, name="end-of-stream", daemon=True), written


def pushed_receive(receiver: Receiver, writer: Writer, path: str, mode: str, size: int, limit_s: float) -> Run:
    """A link that hands its frames to a consumer (iteration, a listener,
    async for) rather than being asked for them."""
    link = creader.open(path, MAX_DEPTH)
    try:
        samples: list = []
        latencies: list[int] = []
        watcher, written = stop_once_all_arrived(link, writer, limit_s)
        go_ns = time.monotonic_ns()
        start, cpu_start = time.perf_counter(), time.process_time()
        writer.go()
        watcher.start()
        received = receiver.consume(link, mode == PACED, samples, latencies, watcher)
        end, cpu_s = time.perf_counter(), time.process_time() - cpu_start
        watcher.join(limit_s)
        stats = link.stats()
    finally:
        link.stop()
    lost = stats["dropped"] + stats["decode_errors"]
    if not written or written[0] is None or received != written[0][0] or lost:
        raise RunFailed(f"{receiver.name} {mode} {size} B: received {received} of "
                        f"{written[0][0] if written and written[0] else 'an unreported number of'} frames, "
                        f"{lost} lost")
    for index, frame in samples:
        receiver.check_sample(mode, size, index, frame, go_ns)
    return Run(received, written[0][1], end - start, cpu_s, latencies, None)


def start_c_floor(c_floor: Path, source: str, frames: int, keep: Path, report: str, limit_s: float,
                  pass_fds: tuple[int, ...] = (), cpu: int | None = None) -> subprocess.Popen:
    """Starts c_floor (on one CPU, if given), waits until it has opened its
    source and taken its clocks."""
    proc = subprocess.Popen([str(c_floor), source, str(frames), str(keep), report, str(limit_s)],
                            pass_fds=pass_fds, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        if cpu is not None:
            os.sched_setaffinity(proc.pid, {cpu})
        expect_line(proc, "c_floor", "ready")
        proc.stdin.write("go\n")
        proc.stdin.flush()
        expect_line(proc, "c_floor", "started")
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    return proc


def finish_c_floor(proc: subprocess.Popen, limit_s: float) -> list[int]:
    """c_floor's numbers after "done": frames, bytes, elapsed ns, CPU ns, reads, then any times."""
    try:
        out, err = proc.communicate(timeout=limit_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise RunFailed(f"c_floor did not finish in {limit_s:g} s") from None
    if proc.returncode != 0:
        raise RunFailed(f"c_floor failed: {err.strip()}")
    return [int(x) for x in out.partition("done ")[2].split()]


def c_floor_receive(bench: Bench, writer: Writer, path: str, mode: str, size: int, paced_frames: int,
                    limit_s: float, cpu: int | None) -> Run:
    keep = bench.scratch / "c-floor-kept.bin"
    floor = start_c_floor(bench.args.c_floor, path, paced_frames, keep, "times" if mode == PACED else "none",
                          limit_s, cpu=cpu)
    try:
        writer.go()
        written = writer.report(limit_s)
        if written is None:
            raise RunFailed(f"{C_FLOOR} {mode} {size} B: the writer did not finish in {limit_s:g} s")
        if mode == SATURATED:
            floor.stdin.write(f"{written[0]}\n")
            floor.stdin.flush()
        frames, line_bytes, elapsed_ns, cpu_ns, reads, *times = finish_c_floor(floor, limit_s)
    finally:
        if floor.returncode is None:
            floor.kill()
            floor.communicate()
    if (frames, line_bytes) != written:
        raise RunFailed(f"{C_FLOOR} {mode} {size} B: read {frames} frames, {line_bytes} bytes; "
                        f"written {written[0]}, {written[1]}")
    if mode == SATURATED:
        frame_bytes = len(zs_frame(1, CAPTURE_START_NS, bytes(size)))
        stream = b"".join(pool(ZS, size, min(POOL_FRAMES, KEEP_BYTES // frame_bytes + 2)))
        expected = (stream * (KEEP_BYTES // len(stream) + 1))[:KEEP_BYTES]
        latencies = []
    else:
        stream = (bench.scratch / "paced-written.bin").read_bytes()
        expected = stream[:KEEP_BYTES]
        stamps = [f.ts_ns for f in deframe_bench.python_deframe(stream, bench.header_class)[0]]
        if len(stamps) != frames or len(times) != frames:
            raise RunFailed(f"{C_FLOOR} paced {size} B: {len(times)} completion times for {len(stamps)} frames")
        latencies = [done - stamp for done, stamp in zip(times, stamps)]
    if keep.read_bytes() != expected[:min(KEEP_BYTES, line_bytes)]:
        raise RunFailed(f"{C_FLOOR} {mode} {size} B: the bytes read differ from those written")
    return Run(frames, line_bytes, elapsed_ns / 1e9, cpu_ns / 1e9, latencies, None, reads)


def average_read(run: Run) -> float:
    return run.line_bytes / run.reads


def full_read_floor(*runs: Run) -> Run:
    """The cheapest of the floor's runs whose reads came back full, or the fullest."""
    full = [run for run in runs if average_read(run) >= FULL_READ_BYTES]
    if not full:
        return max(runs, key=average_read)
    return min(full, key=lambda run: run.cpu_s / run.frames)


def thread_cpu_s(tid: int) -> float:
    """utime + stime of one thread of this process, from /proc/self/task/<tid>/stat."""
    fields = Path(f"/proc/self/task/{tid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def find_thread(name: str) -> int:
    """The one thread of this process with that name; a new thread names itself soon after it starts."""
    deadline = time.monotonic() + STARTUP_TIMEOUT_S
    while True:
        tids = [int(t.name) for t in Path("/proc/self/task").iterdir()
                if (t / "comm").read_text().strip() == name]
        if len(tids) == 1:
            return tids[0]
        if len(tids) > 1 or time.monotonic() > deadline:
            raise RunFailed(f"expected one thread named {name}, found {len(tids)}")
        time.sleep(0.001)


def io_thread_run(bench: Bench) -> tuple[float, float]:
    """(share of one core, MB/s) of the Reader's I/O thread at the paced rate."""
    args = bench.args
    limit_s = args.io_seconds + RUN_SLACK_S
    master, slave, path = open_pty()
    writer = source = None
    try:
        writer = Writer(master, SATURATED, bench.pool_file(ZS, IO_RATE_PAYLOAD), args.io_seconds, IO_RATE_BYTES_PER_S)
        source = reader_bench.NativeSource(path, MAX_DEPTH)
        source.start()
        tid = find_thread(IO_THREAD_NAME)
        thread_start, start = thread_cpu_s(tid), time.perf_counter()
        writer.go()
        got = collect_frames(source, writer, start, limit_s)
        thread_s = thread_cpu_s(tid) - thread_start
        written = got.written
        if written is None or got.received != written[0] or source.lost():
            raise RunFailed(f"I/O thread run: received {got.received} frames, written {written}")
        for index, frame in got.samples:
            reader_bench.check_sample(READER, SATURATED, IO_RATE_PAYLOAD, index, frame, 0)
        seconds = got.last_frame - start
        return thread_s / seconds, written[1] / 1e6 / seconds
    finally:
        if source:
            source.stop()
        if writer:
            writer.close()
        os.close(master)
        os.close(slave)


# --- decoding from memory -------------------------------------------------------------

def per_call(fn: Callable[[], object], min_seconds: float) -> tuple[float, float]:
    """Wall and CPU seconds per call over as many calls as fill min_seconds,
    the collector paused as timeit does."""
    gc.disable()
    try:
        calls, start, cpu_start = 0, time.perf_counter(), time.process_time()
        while True:
            fn()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_seconds:
                return elapsed / calls, (time.process_time() - cpu_start) / calls
    finally:
        gc.enable()


def cyphal_parse(capture: bytes) -> list:
    transport, _, parser_class = cyphal()
    frames = []
    parser = parser_class(lambda _ts, _raw, frame: frames.append(frame), CYPHAL_MAX_PAYLOAD)
    parser.process_next_chunk(capture, transport.Timestamp.now())
    return frames


def check_decoded(kind: str, size: int, frames: list, count: int, wire: str) -> None:
    if len(frames) != count:
        raise RunFailed(f"{kind} {size} B: decoded {len(frames)} of {count} frames")
    if None in frames:
        raise RunFailed(f"{kind} {size} B: {frames.count(None)} frames rejected")
    for index in [*range(0, count, SAMPLE_EVERY), count - 1]:
        frame, seq = frames[index], index + 1
        got = (frame.index, frame.transfer_id) if wire == CYPHAL else (frame.seq, frame.ts_ns)
        if got != (seq, CAPTURE_START_NS + index * CAPTURE_STEP_NS) or bytes(frame.payload) != expected_payload(seq, size):
            raise RunFailed(f"{kind} {size} B: frame {index} is not the one written")


def decode_round(bench: Bench, size: int, captures: dict) -> dict[str, tuple[float, float, float]]:
    """Per decoder: (frames/s, MB/s, CPU seconds per frame)."""
    zs_capture, cyphal_capture, count = captures[size]
    header_class = bench.header_class
    runs = {
        CDEFRAME: (lambda: _creader.deframe(zs_capture), zs_capture),
        PDEFRAME: (lambda: creader.deframe(zs_capture), zs_capture),
        PURE_PYTHON: (lambda: deframe_bench.python_deframe(zs_capture, header_class), zs_capture),
        PYCYPHAL_PARSER: (lambda: cyphal_parse(cyphal_capture), cyphal_capture),
    }
    results = {}
    for name, (fn, capture) in runs.items():
        wall, cpu = per_call(fn, bench.args.decode_seconds)
        results[name] = (count / wall, len(capture) / 1e6 / wall, cpu / count)
    return results


def make_captures(bench: Bench, size: int) -> tuple[bytes, bytes, int]:
    """The zs_wire capture and pycyphal's, both checked through every decoder once."""
    frame_bytes = len(zs_wire.encode_framed(STREAM_ID, 1, CAPTURE_START_NS, bytes(size)))
    count = max(64, min(20000, bench.args.capture_bytes // frame_bytes))
    zs_capture = zs_wire.make_capture(count, size, stream_id=STREAM_ID, start_ns=CAPTURE_START_NS)
    cyphal_capture = b"".join(pool(CYPHAL, size, count))
    deframe_bench.cross_check(zs_capture, count, bench.header_class)
    native, _ = _creader.deframe(zs_capture)
    package, consumed = creader.deframe(zs_capture)
    if consumed != len(zs_capture) or [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in package] != [
            (f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in native]:
        raise RunFailed(f"creader.deframe and _creader.deframe disagree at {size} B")
    check_decoded(CDEFRAME, size, native, count, ZS)
    check_decoded(PYCYPHAL_PARSER, size, cyphal_parse(cyphal_capture), count, CYPHAL)
    return zs_capture, cyphal_capture, count


# --- sending --------------------------------------------------------------------------

def encode_run(seconds: float) -> float:
    """CPU ns per creader.encode of a 64 B payload, called in a loop as a
    sender would (the loop's own cost included), the collector paused. The
    frames of one loop are checked against zs_wire's first."""
    variants = payloads(SEND_PAYLOAD)
    encode = creader.encode
    for seq in range(ENCODE_BATCH):
        if encode(SEND_STREAM_ID, seq, SEND_START_NS + seq, variants[seq & 0xFF]) != zs_wire.encode_framed(
                SEND_STREAM_ID, seq, SEND_START_NS + seq, variants[seq & 0xFF]):
            raise RunFailed(f"{ENCODE}: frame {seq} differs from zs_wire's")

    def batch() -> None:
        for seq in range(ENCODE_BATCH):
            encode(SEND_STREAM_ID, seq, SEND_START_NS + seq, variants[seq & 0xFF])
    _, cpu = per_call(batch, seconds)
    return cpu / ENCODE_BATCH * 1e9


def python_encoder(header_class) -> Callable[[int, int, int, bytes], bytes]:
    """The pure-Python pipeline's encoder: protobuf, binascii.crc_hqx, cobs."""
    def encode(stream_id: int, seq: int, ts_ns: int, payload: bytes) -> bytes:
        header = header_class(stream_id=stream_id, seq=seq)
        header.timestamp.seconds, header.timestamp.nanos = zs_wire.split_ns(ts_ns)
        raw = header.SerializeToString()
        body = bytes((len(raw),)) + raw + payload
        return cobs.encode(body + binascii.crc_hqx(body, 0xFFFF).to_bytes(2, "little")) + b"\x00"
    return encode


class Drain:
    """c_floor draining the pty's master and reporting how many frames it has taken."""

    def __init__(self, c_floor: Path, master: int, frames: int, keep: Path, limit_s: float):
        self._proc = start_c_floor(c_floor, f"fd:{master}", frames, keep, "progress", limit_s, (master,))
        self._frames, self._limit_s = frames, limit_s
        self._unparsed = b""
        self.taken = 0

    def wait_for(self, frames: int) -> None:
        """Returns once the drain has taken that many frames."""
        deadline = time.monotonic() + self._limit_s
        out = self._proc.stdout.fileno()
        while self.taken < frames:
            ready, _, _ = select.select([out], [], [], max(0.0, deadline - time.monotonic()))
            data = os.read(out, PROGRESS_READ_BYTES) if ready else b""
            if not data:
                raise RunFailed(f"the drain has taken {self.taken} of {frames} frames "
                                f"({self._proc.stderr.read() if self._proc.poll() else 'timed out'})")
            self._parse(data)

    def catch_up(self) -> None:
        """Takes in the progress reported so far without waiting. The drain
        reports after every read: a sender that writes a frame at a time
        gets as many reports, which would fill the pipe and stop the drain
        if nobody read them until the end."""
        out = self._proc.stdout.fileno()
        while select.select([out], [], [], 0)[0]:
            data = os.read(out, PROGRESS_READ_BYTES)
            if not data:
                return
            self._parse(data)

    def _parse(self, data: bytes) -> None:
        *lines, self._unparsed = (self._unparsed + data).split(b"\n")
        counts = [int(line) for line in lines if line and not line.startswith(b"done")]
        self.taken = max([self.taken, *counts])

    def finish(self) -> None:
        self.wait_for(self._frames)
        try:
            self._proc.wait(self._limit_s)
        except subprocess.TimeoutExpired:
            raise RunFailed("the drain did not exit") from None
        if self._proc.returncode != 0:
            raise RunFailed(f"the drain failed: {self._proc.stderr.read().strip()}")

    def close(self) -> None:
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.communicate()


def send_with_reader(path: str, frames: int, variants: list[bytes], drain: Drain) -> float:
    """Paced by what the drain has taken, as the Reader's users must pace a
    bulk: it drops beyond 512 queued frames and has no flush."""
    reader = _creader.Reader(path, MAX_DEPTH)
    reader.start()
    try:
        cpu_start = time.process_time()
        for seq in range(frames):
            reader.send(SEND_STREAM_ID, seq, SEND_START_NS + seq, variants[seq & 0xFF])
            if seq + 1 - drain.taken > READER_SEND_WINDOW:
                drain.wait_for(seq + 1 - READER_SEND_WINDOW // 2)
        drain.finish()
        return time.process_time() - cpu_start
    finally:
        reader.stop()


def send_with_link(path: str, frames: int, variants: list[bytes], drain: Drain) -> float:
    with creader.open(path) as link:
        cpu_start = time.process_time()
        for seq in range(frames):
            link.send(variants[seq & 0xFF], SEND_STREAM_ID, seq, SEND_START_NS + seq)
            if seq % LINK_FLUSH_EVERY == LINK_FLUSH_EVERY - 1:
                if not link.flush(FLUSH_TIMEOUT_S):
                    raise RunFailed(f"{LINK_SEND}: the pty took nothing for {FLUSH_TIMEOUT_S:g} s")
                drain.catch_up()
        drain.finish()
        return time.process_time() - cpu_start


def send_many_ts_ns(seq: int) -> int:
    """The stamp send_with_link_many gives frame seq: its batch's."""
    return SEND_START_NS + seq - seq % LINK_FLUSH_EVERY


def send_with_link_many(path: str, frames: int, variants: list[bytes], drain: Drain) -> float:
    with creader.open(path) as link:
        cpu_start = time.process_time()
        for first in range(0, frames, LINK_FLUSH_EVERY):
            batch = [variants[seq & 0xFF] for seq in range(first, min(first + LINK_FLUSH_EVERY, frames))]
            link.send_many(batch, SEND_STREAM_ID, send_many_ts_ns(first))
            if not link.flush(FLUSH_TIMEOUT_S):
                raise RunFailed(f"{LINK_SEND_MANY}: the pty took nothing for {FLUSH_TIMEOUT_S:g} s")
            drain.catch_up()
        drain.finish()
        return time.process_time() - cpu_start


def send_with_pyserial(path: str, frames: int, variants: list[bytes], drain: Drain,
                       encode: Callable[[int, int, int, bytes], bytes], preencode: bool = False,
                       per_write: int = PYSERIAL_FRAMES_PER_WRITE) -> float:
    # Pre-encoded: the frames are made before the clock starts, so only the writing is counted.
    writes = [[encode(SEND_STREAM_ID, seq, SEND_START_NS + seq, variants[seq & 0xFF])
               for seq in range(first, min(first + per_write, frames))]
              for first in range(0, frames, per_write)] if preencode else []
    with serial.Serial(path, write_timeout=SEND_WRITE_TIMEOUT_S) as port:
        cpu_start = time.process_time()
        try:
            if preencode:
                for frames_of_write in writes:
                    port.write(b"".join(frames_of_write))
            elif per_write == 1:
                for seq in range(frames):
                    port.write(encode(SEND_STREAM_ID, seq, SEND_START_NS + seq, variants[seq & 0xFF]))
                    if seq % LINK_FLUSH_EVERY == LINK_FLUSH_EVERY - 1:
                        drain.catch_up()
            else:
                for first in range(0, frames, per_write):
                    port.write(b"".join(encode(SEND_STREAM_ID, seq, SEND_START_NS + seq, variants[seq & 0xFF])
                                        for seq in range(first, min(first + per_write, frames))))
        except serial.SerialTimeoutException:
            raise RunFailed(f"pyserial: the pty took nothing for {SEND_WRITE_TIMEOUT_S:g} s") from None
        drain.finish()
        return time.process_time() - cpu_start


def send_run(bench: Bench, sender: str) -> float:
    """CPU seconds of this process per frame sent, from the first send until
    a C floor process has drained every frame from the pty's master."""
    frames = bench.args.send_frames
    variants = payloads(SEND_PAYLOAD)
    keep = bench.scratch / "send-kept.bin"
    master, slave, path = open_pty()
    drain = None
    try:
        drain = Drain(bench.args.c_floor, master, frames, keep,
                      frames / reader_bench.SLOWEST_PLAUSIBLE_FPS + RUN_SLACK_S)
        send = {READER_SEND: send_with_reader, LINK_SEND: send_with_link, LINK_SEND_MANY: send_with_link_many,
                PYSERIAL_SEND: functools.partial(send_with_pyserial, encode=python_encoder(bench.header_class)),
                PYSERIAL_CREADER_ENCODE: functools.partial(send_with_pyserial, encode=creader.encode),
                PYSERIAL_ENCODE_EACH: functools.partial(send_with_pyserial, encode=creader.encode, per_write=1),
                PYSERIAL_PREENCODED: functools.partial(send_with_pyserial, encode=creader.encode,
                                                       preencode=True)}
        cpu_s = send[sender](path, frames, variants, drain)
    finally:
        if drain:
            drain.close()
        os.close(master)
        os.close(slave)
    sent, _ = deframe_bench.python_deframe(keep.read_bytes(), bench.header_class)
    if not sent:
        raise RunFailed(f"{sender}: nothing decodable on the line")
    ts_ns_of = send_many_ts_ns if sender == LINK_SEND_MANY else (lambda seq: SEND_START_NS + seq)
    for seq, frame in enumerate(sent):
        if (frame.stream_id, frame.seq, frame.ts_ns, frame.payload) != (
                SEND_STREAM_ID, seq, ts_ns_of(seq), variants[seq & 0xFF]):
            raise RunFailed(f"{sender}: frame {seq} on the line is not the one sent")
    return cpu_s / frames


# --- report ---------------------------------------------------------------------------

def machine() -> str:
    model = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), platform.machine())
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, "
            f"CPython {platform.python_version()}; {datetime.date.today().isoformat()}")


def rate(value: float) -> str:
    for scale, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if value >= scale:
            return f"{value / scale:.3g}{suffix}"
    return f"{value:.3g}"


def num(value: float) -> str:
    return f"{value:,.0f}" if value >= 1000 else f"{value:.3g}"


def ratio(value: float, base: float) -> str:
    return f"{value / base:.2g}×" if value / base < 10 else f"{value / base:.0f}×"


def markdown_name(name: str) -> str:
    """Python names as code, so a leading underscore is not taken for emphasis."""
    module, _, rest = name.partition(" ")
    return f"`{module}` {rest}".strip() if "creader" in module else name


def verdict(ok: bool) -> str:
    return "met" if ok else "**not met**"


@dataclass
class Results:
    sizes: list[int]
    # Every figure of every round, in round order: a goal's ratio is taken
    # within each round, against the floor measured in that round.
    # fps, mbs, cpu_us, p50_us; the C floor's also read_bytes (its average
    # read), full_cpu_us and full_read_bytes (its run with full reads) and
    # paced_read_bytes
    receive: dict[tuple[str, int], list[dict[str, float]]]
    decode: dict[tuple[str, int], list[dict[str, float]]]   # fps, mbs, cpu_us
    send_cpu_us: dict[str, list[float]]
    encode_ns: list[float]
    io: list[tuple[float, float]]  # (share of a core, MB/s)

    def keep_rounds(self, rounds: int) -> None:
        """Leaves out what a round that failed had measured before it failed."""
        for table in (self.receive, self.decode, self.send_cpu_us):
            for runs in table.values():
                del runs[rounds:]
        del self.encode_ns[rounds:], self.io[rounds:]

    def median(self, table: dict, key, metric: str | None = None) -> float:
        values = table[key]
        return statistics.median(values if metric is None else [run[metric] for run in values])


def table(results: Results) -> str:
    sizes = results.sizes
    lines = ["| Measure | Contender | " + " | ".join(size_label(s) for s in sizes) + " |",
             "|---|---|" + "---|" * len(sizes)]
    receive, decode = results.receive, results.decode

    def rows(title: str, names, table_of, key: str, base: str, fmt) -> None:
        for i, name in enumerate(names):
            cells = []
            for size in sizes:
                if (name, size) not in table_of:
                    cells.append("–")
                    continue
                value = results.median(table_of, (name, size), key)
                reference = results.median(table_of, (base, size), key)
                cells.append(fmt(value, size) if name == base else f"{fmt(value, size)} ({ratio(value, reference)})")
            lines.append(f"| {title if i == 0 else ''} | {markdown_name(name)} | " + " | ".join(cells) + " |")

    def floor_cpu(cpu_key: str, read_key: str):
        return lambda size: (f"{num(results.median(receive, (C_FLOOR, size), cpu_key))} "
                             f"({num(results.median(receive, (C_FLOOR, size), read_key))} B reads)")

    rows("Receive through a pty, MB/s of line bytes (× C floor)", RECEIVERS, receive, "mbs", C_FLOOR,
         lambda v, s: num(v))
    rows("Receive, frames/s (× C floor)", RECEIVERS, receive, "fps", C_FLOOR, lambda v, s: rate(v))
    rows("Receive, CPU µs per frame (× C floor)", RECEIVERS, receive, "cpu_us", C_FLOOR, lambda v, s: num(v))
    # The floor's own figure moves with how full its reads come back: each is
    # shown beside its average read, and the run with full reads beside it.
    at = len(lines) - len(RECEIVERS)
    lines[at] = (f"| Receive, CPU µs per frame (× C floor) | {C_FLOOR} | "
                 + " | ".join(floor_cpu("cpu_us", "read_bytes")(size) for size in sizes) + " |")
    lines.insert(at + 1, f"|  | {C_FLOOR_FULL} | "
                 + " | ".join(floor_cpu("full_cpu_us", "full_read_bytes")(size) for size in sizes) + " |")
    rows("Paced latency p50, µs (× C floor)", RECEIVERS, receive, "p50_us", C_FLOOR, lambda v, s: num(v))
    rows("Decode from memory, frames/s (× pure Python)", DECODERS, decode, "fps", PURE_PYTHON,
         lambda v, s: rate(v))
    rows("Decode, MB/s (× pure Python)", DECODERS, decode, "mbs", PURE_PYTHON,
         lambda v, s: f"{v / 1000:.2f} GB/s" if s >= 16384 else num(v))
    return "\n".join(lines)


def send_table(results: Results) -> str:
    base = results.median(results.send_cpu_us, PYSERIAL_SEND)
    lines = [f"| Send, {SEND_PAYLOAD} B frames | CPU µs per frame (× {PYSERIAL_SEND}) |", "|---|---|"]
    for name in SENDERS:
        cpu = results.median(results.send_cpu_us, name)
        lines.append(f"| {markdown_name(name)} | {cpu:.3g}" + ("" if name == PYSERIAL_SEND else
                                                              f" ({ratio(cpu, base)})") + " |")
    lines.append(f"| `{ENCODE}` alone, per call | {statistics.median(results.encode_ns) / 1000:.3g} "
                 f"(at {ENCODE_BEFORE_COMMIT}: {ENCODE_BEFORE_NS / 1000:.3g}) |")
    return "\n".join(lines)


def spread(values: list[float], unit: str = "×") -> str:
    """Median (min–max) of per-round figures."""
    return f"{statistics.median(values):.2f}{unit} ({min(values):.2f}–{max(values):.2f}{unit})"


# How each way of reading is named in the goals.
READING = {LINK: "`creader` link `frames(timeout)`", LINK_ITERATE: "`for frame in link`",
           READER: "`_creader.Reader.poll_batch`", LINK_LISTEN: "`link.add_listener(fn)`, counted in `fn`",
           LINK_ASYNC: "`async for frame in link`"}


def goals(results: Results) -> list[tuple[str, str, str, str, bool]]:
    """(goal, measured, against, per-round median (min–max), met) for every
    goal whose figures this run has; each ratio is taken within its round."""
    receive, decode, sizes, send = results.receive, results.decode, results.sizes, results.send_cpu_us
    out = []
    if GOAL_SIZE in sizes:
        floor = receive[(C_FLOOR, GOAL_SIZE)]
        floor_cpu = (f"full reads {results.median(receive, (C_FLOOR, GOAL_SIZE), 'full_cpu_us'):.3g} µs "
                     f"({results.median(receive, (C_FLOOR, GOAL_SIZE), 'full_read_bytes'):,.0f} B reads); "
                     f"C floor {results.median(receive, (C_FLOOR, GOAL_SIZE), 'cpu_us'):.3g} µs "
                     f"({results.median(receive, (C_FLOOR, GOAL_SIZE), 'read_bytes'):,.0f} B reads)")
        for name, limit in ((LINK, 1.5), (LINK_ITERATE, 1.7), (READER, 2.0), (LINK_LISTEN, 2.0), (LINK_ASYNC, 2.0)):
            runs = receive[(name, GOAL_SIZE)]
            ratios = [run["cpu_us"] / f["full_cpu_us"] for run, f in zip(runs, floor)]
            out.append((f"{READING[name]}, saturated: CPU per frame ≤ {limit:g}× the full-read floor",
                        f"{results.median(receive, (name, GOAL_SIZE), 'cpu_us'):.3g} µs", floor_cpu,
                        spread(ratios), statistics.median(ratios) <= limit))
        floor_p50 = (f"C floor {results.median(receive, (C_FLOOR, GOAL_SIZE), 'p50_us'):.0f} µs "
                     f"({results.median(receive, (C_FLOOR, GOAL_SIZE), 'paced_read_bytes'):,.0f} B reads)")
        for name in READING:
            runs = receive[(name, GOAL_SIZE)]
            ratios = [run["p50_us"] / f["p50_us"] for run, f in zip(runs, floor)]
            out.append((f"{READING[name]}, paced at 1,000 frames/s: latency p50 ≤ 1.3× C floor",
                        f"{results.median(receive, (name, GOAL_SIZE), 'p50_us'):.0f} µs", floor_p50,
                        spread(ratios), statistics.median(ratios) <= 1.3))
    # link.send against pyserial + encode both ways: one write per frame is
    # what a loop of pyserial calls does, 64 a write the cheapest it can do.
    for name, base, limit in ((LINK_SEND, PYSERIAL_ENCODE_EACH, 1.0), (LINK_SEND, PYSERIAL_CREADER_ENCODE, 1.0),
                              (LINK_SEND_MANY, PYSERIAL_PREENCODED, 2.0)):
        ratios = [cpu / base_cpu for cpu, base_cpu in zip(send[name], send[base])]
        out.append((f"{markdown_name(name)}: CPU per {SEND_PAYLOAD} B frame ≤ {limit:g}× {base}",
                    f"{results.median(send, name):.2f} µs", f"{base} {results.median(send, base):.2f} µs",
                    spread(ratios), statistics.median(ratios) <= limit))
    speedups = [ENCODE_BEFORE_NS / ns for ns in results.encode_ns]
    out.append((f"`{ENCODE}` of a {SEND_PAYLOAD} B payload ≥ 2× faster than at {ENCODE_BEFORE_COMMIT}",
                f"{statistics.median(results.encode_ns):.0f} ns per call",
                f"{ENCODE_BEFORE_NS:.0f} ns at {ENCODE_BEFORE_COMMIT}", spread(speedups, "× faster"),
                statistics.median(speedups) >= 2.0))
    if 16384 in sizes:
        for name in (CDEFRAME, PDEFRAME):
            gbs = [run["mbs"] / 1000 for run in decode[(name, 16384)]]
            out.append((f"{markdown_name(name)} at 16 KiB payloads ≥ 4 GB/s", f"{statistics.median(gbs):.2f} GB/s",
                        "4 GB/s", spread(gbs, " GB/s"), statistics.median(gbs) >= 4.0))
    return out


def report(results: Results, args: argparse.Namespace) -> str:
    share, mbs = statistics.median(s for s, _ in results.io), statistics.median(m for _, m in results.io)
    styles = ", ".join(markdown_name(name) for name in LINK_STYLES)
    return "\n".join([
        f"Machine: {machine()}; load average {args.load_at_start:.1f} at the start, {args.load_at_end:.1f} "
        f"at the end. Median of {len(results.encode_ns)} rounds; saturated runs {args.seconds:g} s, "
        f"paced {args.paced_seconds:g} s. {styles} run at {GOAL_SIZE} B only.",
        "",
        table(results),
        "",
        send_table(results),
        "",
        f"`_creader.Reader`'s I/O thread at 40 MB/s of 1 KiB frames: {share:.1%} of a core at {mbs:.1f} MB/s.",
        "",
        f"| Goal ({GOAL_SIZE} B unless said) | Measured | Against | Per round: median (min–max) | |",
        "|---|---|---|---|---|",
        *(f"| {goal} | {measured} | {against} | {per_round} | {verdict(ok)} |"
          for goal, measured, against, per_round, ok in goals(results)),
        "",
    ])


def plot(results: Results, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (throughput, cpu) = plt.subplots(1, 2, figsize=(13, 5.2))
    # "pty: ..." rather than the bare name: matplotlib leaves out labels that begin with "_".
    series = [(name, results.receive, "-", "o", f"pty: {name}") for name in RECEIVERS]
    series += [(name, results.decode, "--", "s", f"memory: {name}") for name in DECODERS]
    for name, source, style, marker, label in series:
        sizes = [s for s in results.sizes if (name, s) in source]
        throughput.plot(sizes, [results.median(source, (name, s), "mbs") for s in sizes], style,
                        marker=marker, label=label)
        cpu.plot(sizes, [results.median(source, (name, s), "cpu_us") for s in sizes], style,
                 marker=marker, label=label)
    for axes, title, unit in ((throughput, "Throughput", "MB/s of line bytes"), (cpu, "CPU per frame", "µs")):
        axes.set_xscale("log", base=2)
        axes.set_yscale("log")
        axes.set_xticks(results.sizes, [size_label(s) for s in results.sizes])
        axes.set_xlabel("payload size")
        axes.set_ylabel(unit)
        axes.set_title(title)
        axes.grid(True, which="both", alpha=0.3)
    cpu.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.02, 1.0))
    figure.suptitle(f"creader vs C floor and peers — {machine()}", fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


# --- driver ---------------------------------------------------------------------------

def attempt(what: str, fn: Callable[[], object]):
    """A run that fails its checks is tried again, at most ATTEMPTS times in all:
    other work on the machine can stall a thread long enough to shed frames."""
    for tries in range(1, ATTEMPTS + 1):
        try:
            return fn()
        except RunFailed as failure:
            if tries == ATTEMPTS:
                raise
            print(f"{what}: {failure}; trying again", file=sys.stderr)


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default=DEFAULT_SIZES, help="payload sizes in bytes")
    parser.add_argument("--goals", action="store_true",
                        help=f"only the sizes the goals are set at ({GOAL_SIZE} B and 16 KiB): a quicker re-run")
    parser.add_argument("--repeats", type=int, default=3, help="rounds; each figure is the median")
    parser.add_argument("--seconds", type=float, default=1.0, help="writing time of a saturated run")
    parser.add_argument("--paced-seconds", type=float, default=1.0, help="length of a paced run")
    parser.add_argument("--io-seconds", type=float, default=2.0, help="length of the I/O thread run")
    parser.add_argument("--decode-seconds", type=float, default=0.3, help="timing of one decoder at one size")
    parser.add_argument("--encode-seconds", type=float, default=0.3, help=f"timing of {ENCODE}")
    parser.add_argument("--capture-bytes", type=int, default=2_000_000, help="size of a decode capture")
    parser.add_argument("--send-frames", type=int, default=32768, help="frames per send run")
    parser.add_argument("--quick", action="store_true", help="a short smoke run: one round, short runs")
    parser.add_argument("--c-floor", type=Path, default=ROOT / "build" / "bench-compare" / "c_floor",
                        help="the compiled bench/c_floor.c")
    parser.add_argument("--out-dir", type=Path, default=ROOT / "bench" / "results",
                        help="where compare.md and compare.png go")
    args = parser.parse_args()
    if args.goals:
        args.sizes = f"{GOAL_SIZE},16384"
    if args.quick:
        args.repeats, args.seconds, args.paced_seconds, args.io_seconds = 1, 0.3, 0.3, 0.5
        args.decode_seconds, args.encode_seconds, args.capture_bytes, args.send_frames = 0.05, 0.05, 300_000, 4096
    if not args.c_floor.exists():
        parser.error(f"{args.c_floor} not found: bash bench/compare.sh builds it")
    return args


def receive_round(bench: Bench, contenders: dict[str, Receiver], name: str, size: int) -> dict[str, float]:
    """One round's figures of one receiver at one size: saturated, then paced."""
    contender = contenders[name]
    saturated = attempt(f"{name} {size} B saturated", lambda: receive_run(bench, contender, SATURATED, size))
    paced = attempt(f"{name} {size} B paced", lambda: receive_run(bench, contender, PACED, size))
    figures = {"fps": saturated.fps, "mbs": saturated.mb_per_s, "cpu_us": saturated.cpu_s / saturated.frames * 1e6,
               "p50_us": percentile(paced.latencies_ns, 0.50) / 1000}
    if name == C_FLOOR:
        shared = attempt(f"{C_FLOOR} {size} B saturated on the writer's CPU",
                         lambda: receive_run(bench, contender, SATURATED, size, True))
        full = full_read_floor(saturated, shared)
        figures.update(read_bytes=average_read(saturated), full_cpu_us=full.cpu_s / full.frames * 1e6,
                       full_read_bytes=average_read(full), paced_read_bytes=average_read(paced))
    return figures


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--writer":
        writer_main(int(sys.argv[2]), *sys.argv[3:])
        return
    args = parse_args()
    args.load_at_start = os.getloadavg()[0]
    sizes = [int(s) for s in args.sizes.split(",")]
    started = time.monotonic()
    reader_bench.check_cobs_package_matches_zs_wire(sorted({*sizes, SEND_PAYLOAD}))
    for size in sorted({*sizes, SEND_PAYLOAD}):
        if payloads(size) != [expected_payload(offset + 1, size) for offset in range(256)]:
            sys.exit(f"payloads differ from reader_bench's at {size} B")
    header_class = deframe_bench.build_header_class()
    encode = python_encoder(header_class)
    if any(encode(SEND_STREAM_ID, seq, SEND_START_NS + seq, bytes(SEND_PAYLOAD))
           != zs_wire.encode_framed(SEND_STREAM_ID, seq, SEND_START_NS + seq, bytes(SEND_PAYLOAD))
           for seq in range(300)):
        sys.exit("the pure-Python encoder differs from zs_wire")
    contenders = receivers(header_class)
    results = Results(sizes, {}, {}, {}, [], [])
    rounds_done, failed = 0, None
    try:
        with tempfile.TemporaryDirectory(prefix="zs-compare-") as scratch:
            bench = Bench(args, Path(scratch), header_class, {})
            captures = {size: make_captures(bench, size) for size in sizes}
            for round_index in range(args.repeats):
                for size in sizes:
                    for name in RECEIVERS:
                        if name in LINK_STYLES and size != GOAL_SIZE:
                            continue
                        results.receive.setdefault((name, size), []).append(
                            receive_round(bench, contenders, name, size))
                    for name, (fps, mbs, cpu_s) in decode_round(bench, size, captures).items():
                        results.decode.setdefault((name, size), []).append(
                            {"fps": fps, "mbs": mbs, "cpu_us": cpu_s * 1e6})
                for sender in SENDERS:
                    results.send_cpu_us.setdefault(sender, []).append(
                        attempt(sender, lambda: send_run(bench, sender)) * 1e6)
                results.encode_ns.append(encode_run(args.encode_seconds))
                results.io.append(attempt("I/O thread", lambda: io_thread_run(bench)))
                rounds_done += 1
                print(f"round {rounds_done}/{args.repeats} done after {time.monotonic() - started:.0f} s",
                      file=sys.stderr)
    except RunFailed as failure:
        if not rounds_done:
            sys.exit(f"run failed: {failure}")
        # The rounds done still say something: reported, and the exit status says the rest failed.
        failed = f"round {rounds_done + 1} failed: {failure}"
        results.keep_rounds(rounds_done)

    args.load_at_end = os.getloadavg()[0]
    text = report(results, args)
    print(text)
    args.out_dir.mkdir(parents=True, exist_ok=True)
    (args.out_dir / "compare.md").write_text(text)
    plot(results, args.out_dir / "compare.png")
    print(f"wrote {args.out_dir / 'compare.md'} and {args.out_dir / 'compare.png'} "
          f"in {time.monotonic() - started:.0f} s", file=sys.stderr)
    if failed:
        sys.exit(f"run failed: {failed}; the report has the {rounds_done} rounds before it")


if __name__ == "__main__":
    main()
