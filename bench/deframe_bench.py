"""Throughput of _creader.deframe beside a pure-Python decoder and the native
extraction alone.

For each payload size it makes one capture with tools/zs_wire.py and prints,
side by side, frames/s and MB/s (of capture bytes) for:

  deframe      _creader.deframe, Python objects included;
  pure Python  the same decoding with the best stock tools a Python user has:
               bytes.split on the delimiter, the cobs package, binascii.crc_hqx
               and protobuf's runtime parsing the header, one object per frame;
  native       bench/extract_frames_bench.cc (ExtractFrames without Python),
               run over the same sizes and read back as JSON.

The pure-Python decoder is checked against deframe on every capture before
anything is timed, so the comparison is between two decoders that agree.

  python bench/deframe_bench.py [--frames N] [--sizes 8,64,1024] [--extract-bench PATH]
"""

from __future__ import annotations

import argparse
import binascii
import gc
import json
import subprocess
import sys
import time
from pathlib import Path

from cobs import cobs
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.message import DecodeError

import _creader

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import zs_wire  # noqa: E402

TARGET_RATIO_AT_64_BYTES = 5.0
_NS_PER_S = 1_000_000_000


def build_header_class():
    """Header and Timestamp classes made at run time from descriptors, so no
    protoc step is needed. A private pool keeps them apart from the Timestamp
    that protobuf itself registers."""
    fdp = descriptor_pb2.FieldDescriptorProto
    timestamp_file = descriptor_pb2.FileDescriptorProto(
        name="google/protobuf/timestamp.proto", package="google.protobuf", syntax="proto3")
    timestamp = timestamp_file.message_type.add(name="Timestamp")
    timestamp.field.add(name="seconds", number=1, type=fdp.TYPE_INT64, label=fdp.LABEL_OPTIONAL)
    timestamp.field.add(name="nanos", number=2, type=fdp.TYPE_INT32, label=fdp.LABEL_OPTIONAL)

    header_file = descriptor_pb2.FileDescriptorProto(
        name="zentha_schema/v1/wire/header.proto", package="zentha_schema.v1.wire",
        syntax="proto3", dependency=["google/protobuf/timestamp.proto"])
    header = header_file.message_type.add(name="Header")
    header.field.add(name="stream_id", number=1, type=fdp.TYPE_UINT32, label=fdp.LABEL_OPTIONAL)
    header.field.add(name="seq", number=2, type=fdp.TYPE_UINT32, label=fdp.LABEL_OPTIONAL)
    header.field.add(name="timestamp", number=3, type=fdp.TYPE_MESSAGE, label=fdp.LABEL_OPTIONAL,
                     type_name=".google.protobuf.Timestamp")

    pool = descriptor_pool.DescriptorPool()
    pool.Add(timestamp_file)
    pool.Add(header_file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("zentha_schema.v1.wire.Header"))


class PyFrame:
    __slots__ = ("stream_id", "seq", "ts_ns", "payload")

    def __init__(self, stream_id: int, seq: int, ts_ns: int, payload: bytes):
        self.stream_id = stream_id
        self.seq = seq
        self.ts_ns = ts_ns
        self.payload = payload


def python_deframe(data: bytes, header_class) -> tuple[list[PyFrame], int]:
    """Same contract as _creader.deframe: complete valid frames in order, bad
    ones skipped, and the number of bytes up to the last delimiter."""
    segments = data.split(b"\x00")
    unterminated = segments.pop()
    frames = []
    for segment in segments:
        if not segment:
            continue
        try:
            frame = cobs.decode(segment)
        except cobs.DecodeError:
            continue
        if len(frame) < 3:
            continue
        header_end = 1 + frame[0]
        if len(frame) < header_end + 2:
            continue
        if binascii.crc_hqx(frame[:-2], 0xFFFF) != int.from_bytes(frame[-2:], "little"):
            continue
        header = header_class()
        try:
            header.ParseFromString(frame[1:header_end])
        except DecodeError:
            continue
        ts = header.timestamp
        frames.append(PyFrame(header.stream_id, header.seq, ts.seconds * _NS_PER_S + ts.nanos,
                              frame[header_end:-2]))
    return frames, len(data) - len(unterminated)


def cross_check(capture: bytes, frame_count: int, header_class) -> None:
    native, native_consumed = _creader.deframe(capture)
    python, python_consumed = python_deframe(capture, header_class)
    if len(native) != frame_count or len(python) != frame_count:
        sys.exit(f"decoders disagree on frame count: deframe {len(native)}, "
                 f"pure Python {len(python)}, expected {frame_count}")
    if native_consumed != python_consumed:
        sys.exit(f"decoders disagree on consumed bytes: {native_consumed} vs {python_consumed}")
    for i, (a, b) in enumerate(zip(native, python)):
        if (a.stream_id, a.seq, a.ts_ns, bytes(a.payload)) != (b.stream_id, b.seq, b.ts_ns, b.payload):
            sys.exit(f"decoders disagree on frame {i}")


def best_seconds(fn, repeats: int) -> float:
    """Fastest of several runs, garbage collector paused as timeit does."""
    best = float("inf")
    gc.disable()
    try:
        for _ in range(repeats):
            start = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - start)
    finally:
        gc.enable()
    return best


def default_extract_bench() -> Path | None:
    candidates = sorted(ROOT.glob("build/*/bench/extract_frames_bench"), key=lambda p: p.stat().st_mtime)
    return candidates[-1] if candidates else None


def run_extract_bench(path: Path, sizes: list[int], frames: int) -> dict[int, tuple[float, float]]:
    """frames/s and MB/s of native extraction per payload size, best of three."""
    out = subprocess.run(
        [str(path), f"--payload_bytes={','.join(map(str, sizes))}", f"--frames={frames}",
         "--benchmark_filter=^ExtractFrames/", "--benchmark_format=json", "--benchmark_repetitions=3"],
        check=True, capture_output=True, text=True).stdout
    results: dict[int, tuple[float, float]] = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration" or "error_occurred" in run:
            continue
        size = int(run["payload_bytes"])
        rate = (run["items_per_second"], run["bytes_per_second"] / 1e6)
        results[size] = max(results.get(size, rate), rate)
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=10000, help="frames per capture")
    parser.add_argument("--sizes", default="8,64,1024", help="payload sizes in bytes")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per decoder; best is shown")
    parser.add_argument("--extract-bench", type=Path, default=None,
                        help="extract_frames_bench program (default: newest under build/)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    header_class = build_header_class()
    extract_bench = args.extract_bench or default_extract_bench()
    native = {}
    if extract_bench is None:
        print("extract_frames_bench not found under build/; native column left empty", file=sys.stderr)
    else:
        native = run_extract_bench(extract_bench, sizes, args.frames)

    print(f"{args.frames} frames per capture, best of {args.repeats}; MB/s counts capture bytes")
    if extract_bench is not None:
        print(f"native: {extract_bench}")
    columns = ("payload", "deframe f/s", "MB/s", "pure-Py f/s", "MB/s", "ratio", "native f/s", "MB/s")
    print("{:>8} {:>12} {:>8} {:>12} {:>8} {:>7} {:>12} {:>8}".format(*columns))
    ratios = {}
    for size in sizes:
        capture = zs_wire.make_capture(args.frames, size)
        cross_check(capture, args.frames, header_class)
        deframe_s = best_seconds(lambda: _creader.deframe(capture), args.repeats)
        python_s = best_seconds(lambda: python_deframe(capture, header_class), args.repeats)
        ratios[size] = python_s / deframe_s
        native_fps, native_mbs = native.get(size, (float("nan"), float("nan")))
        mb = len(capture) / 1e6
        print(f"{size:>7}B {args.frames / deframe_s:>12,.0f} {mb / deframe_s:>8.1f} "
              f"{args.frames / python_s:>12,.0f} {mb / python_s:>8.1f} {ratios[size]:>6.1f}x "
              f"{native_fps:>12,.0f} {native_mbs:>8.1f}")
    if 64 in ratios:
        verdict = "met" if ratios[64] >= TARGET_RATIO_AT_64_BYTES else "NOT met"
        print(f"target deframe >= {TARGET_RATIO_AT_64_BYTES:g}x pure Python at 64-byte payloads: "
              f"{verdict} ({ratios[64]:.1f}x)")


if __name__ == "__main__":
    main()
