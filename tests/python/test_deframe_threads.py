"""deframe from several threads at once: each call gets exactly its own frames.

Extraction runs without the interpreter lock, so calls from different threads
overlap; anything shared between them (a scratch buffer, say) would mix their
frames up. Each capture is a few hundred KiB so that extractions last long
enough to overlap.
"""

import threading
import time

import _creader
import zs_wire

_CALLS_PER_THREAD = 12
_PATTERN = bytes(range(256)) * 64  # zeros included, so stuffing has work to do


def _payload(stream_id, seq, size):
    start = (stream_id * 37 + seq * 11) % 256
    return _PATTERN[start : start + size]


class _Capture:
    """A capture and what deframe must make of it."""

    def __init__(self, stream_id, sizes, *, crc_broken=(), cobs_broken=(), tail=False):
        parts = []
        self.expected = []
        for seq, size in enumerate(sizes):
            payload = _payload(stream_id, seq, size)
            ts_ns = stream_id * 10**15 + seq * 1_000_003
            if seq in crc_broken:
                body = bytearray(zs_wire.encode_frame(stream_id, seq, ts_ns, payload))
                body[-3] ^= 0xFF  # last byte the CRC covers
                parts.append(zs_wire.cobs_encode(bytes(body)) + b"\x00")
            elif seq in cobs_broken:
                parts.append(b"\x07\x01\x02\x00")  # the code byte runs past the segment
            else:
                parts.append(zs_wire.encode_framed(stream_id, seq, ts_ns, payload))
                self.expected.append((stream_id, seq, ts_ns, payload))
        self.consumed = sum(len(p) for p in parts)
        if tail:
            parts.append(zs_wire.encode_framed(stream_id, len(sizes), 0, b"unterminated")[:-5])
        self.data = b"".join(parts)


def _captures():
    return [
        _Capture(1, [40] * 6000, crc_broken={3000}),
        _Capture(2, [300] * 1200, tail=True),
        _Capture(3, [1500] * 250, cobs_broken={100}),
        _Capture(4, [seq * 7 % 200 for seq in range(3000)], tail=True),
    ]


def _deframe_repeatedly(capture, barrier, calls, failures):
    try:
        barrier.wait()
        for _ in range(_CALLS_PER_THREAD):
            started = time.perf_counter_ns()
            frames, consumed = _creader.deframe(capture.data)
            calls.append((started, time.perf_counter_ns()))
            got = [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]
            if consumed != capture.consumed or got != capture.expected:
                pairs = zip(got, capture.expected)
                wrong = next((i for i, (mine, want) in enumerate(pairs) if mine != want), None)
                failures.append(
                    f"stream {capture.expected[0][0]}: {len(got)} frames (expected "
                    f"{len(capture.expected)}), consumed {consumed} (expected {capture.consumed}), "
                    f"first difference at frame {wrong}"
                )
                return
    except Exception as error:  # reported by the test, not lost with the thread
        failures.append(repr(error))


def test_four_threads_each_get_exactly_their_own_frames():
    captures = _captures()
    assert all(300_000 < len(c.data) < 500_000 for c in captures)
    barrier = threading.Barrier(len(captures), timeout=30)
    calls = [[] for _ in captures]
    failures = []
    threads = [
        threading.Thread(target=_deframe_repeatedly, args=(capture, barrier, calls[i], failures))
        for i, capture in enumerate(captures)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures, "\n".join(failures)

    # The calls really ran at the same time: one thread's call began while
    # another's was still extracting.
    overlapping = sum(
        1
        for i, mine in enumerate(calls)
        for j, theirs in enumerate(calls)
        if i < j
        for start, end in mine
        for other_start, other_end in theirs
        if start < other_end and other_start < end
    )
    assert overlapping > 0
