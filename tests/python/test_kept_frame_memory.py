"""What a received frame keeps allocated while a program keeps it: at most
twice its payload plus 1 KiB, its Python object included, whatever arrived
before or after it, from either module's deframe and from either module's link.

Each measurement runs in a child interpreter (this file run as a script) with
PYTHONMALLOC=malloc, so that Python objects come from malloc too, and with
glibc's per-thread cache of freed chunks off, so that glibc's count of bytes
in use (mallinfo2: uordblks + hblkhd, over every arena) is exactly what is
allocated. The child keeps one frame from each of many decodes and divides
the growth by the frames kept.
"""

import ctypes
import gc
import json
import os
import subprocess
import sys
import threading
import time
import tty

import pytest

import _creader
import creader
import zs_wire

KIB = 1024
GENEROUS = 60.0  # seconds: a bound on waits, never a speed requirement
CHILD_ENV = {"PYTHONMALLOC": "malloc", "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"}


def allowed_bytes(payload_bytes):
    return 2 * payload_bytes + KIB


def frame(seq, payload_bytes):
    return zs_wire.encode_framed(3, seq, seq * 1000, payload_of(seq, payload_bytes))


def payload_of(seq, payload_bytes):
    pattern = bytes((seq * 7 + i) & 0xFF for i in range(256))
    return (pattern * (payload_bytes // 256 + 1))[:payload_bytes]


def failing_checksum(payload_bytes):
    """A segment that unstuffs in full and then fails its checksum."""
    unstuffed = bytearray(zs_wire.encode_frame(3, 0, 0, payload_of(0, payload_bytes)))
    unstuffed[-3] ^= 0x01  # the payload's last byte
    return zs_wire.cobs_encode(bytes(unstuffed)) + b"\x00"


def frames_of(seqs, payload_bytes):
    return b"".join(frame(seq, payload_bytes) for seq in seqs)


# name: (line bytes of one decode, made when needed; the seq of the frame
# kept from each decode, the others being let go; its payload size).
DEFRAME_CASES = {
    "64 B, one of 16 KiB of them": (lambda: frames_of(range(1, 193), 64), 100, 64),
    "1 B, one of 16 KiB of them": (lambda: frames_of(range(1, 1025), 1), 500, 1),
    "350 B, one of 16 KiB of them": (lambda: frames_of(range(1, 45), 350), 20, 350),
    "700 B, one of 16 KiB of them": (lambda: frames_of(range(1, 23), 700), 11, 700),
    "2 KiB, one of seven": (lambda: frames_of(range(1, 8), 2 * KIB), 4, 2 * KIB),
    "16 B after a 1 MiB frame": (lambda: frame(1, KIB * KIB) + frame(2, 16), 2, 16),
    "16 B after a 512 KiB segment failing its checksum": (lambda: failing_checksum(512 * KIB) + frame(2, 16), 2, 16),
}

# The same over a link, where frames arrive in reads of the device, and the
# number of times the line bytes are sent.
LINK_CASES = {
    "64 B, one in 64 kept": (lambda: frames_of(range(1, 65), 64), 64, 64, 800),
    "16 B after a 512 KiB segment failing its checksum":
        (lambda: failing_checksum(512 * KIB) + frame(2, 16), 2, 16, 60),
    "16 B after a 512 KiB frame": (lambda: frame(1, 512 * KIB) + frame(2, 16), 2, 16, 60),
}


LINK_RUNS = 3

# --- the child's side ------------------------------------------------------------------

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


def heap_bytes():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def check_heap_counts_allocations():
    """A measure that cannot see allocations would pass for nothing.

    Another thread's frees may hide one probe, not all of a few.
    """
    for _ in range(5):
        before = heap_bytes()
        probe = bytearray(256 * KIB)
        seen = heap_bytes() - before >= len(probe)
        del probe
        if seen:
            return
    raise AssertionError("mallinfo2 does not count this process's allocations")


def check_kept(kept, count, payload_bytes):
    assert len(kept) == count
    assert all(bytes(f.payload) == payload_of(f.seq, payload_bytes) for f in kept)


def keep_from_deframe(module, name):
    make_line, kept_seq, payload_bytes = DEFRAME_CASES[name]
    line = make_line()
    deframe = {"_creader": _creader.deframe, "creader": creader.deframe}[module]
    index = [f.seq for f in deframe(line)[0]].index(kept_seq)
    times = max(40, min(2000, 64 * KIB * KIB // len(line)))  # about 64 MiB decoded
    kept = [None] * times
    check_heap_counts_allocations()
    for _ in range(3):  # whatever is allocated once, on first use, is not the frames'
        deframe(line)
    gc.collect()
    before = heap_bytes()
    for t in range(times):
        frames, _ = deframe(line)
        kept[t] = frames[index]
        del frames
    gc.collect()
    grown = heap_bytes() - before
    check_kept(kept, times, payload_bytes)
    return grown / times


class _Source:
    """A link of either module on the device side of a pseudo-terminal."""

    def __init__(self, module, path):
        if module == "_creader":
            reader = _creader.Reader(path, max_depth=1 << 16)
            reader.start()
            self.take = lambda: reader.poll_batch(100)
            self.stop = reader.stop
        else:
            link = creader.open(path, max_depth=1 << 16)
            link.start()
            self.take = lambda: link.frames(0.1)
            self.stop = link.stop


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def send_and_keep(source, master, line, frames_per_line, kept_seq, times):
    """Writes `line` `times` over from another thread and takes every frame,
    keeping those numbered kept_seq."""
    writer = threading.Thread(target=write_all, args=(master, line * times))
    writer.start()
    kept, taken = [], 0
    deadline = time.monotonic() + GENEROUS
    while taken < times * frames_per_line and time.monotonic() < deadline:
        batch = source.take()
        taken += len(batch)
        kept.extend(f for f in batch if f.seq == kept_seq)
        del batch
    writer.join()
    assert taken == times * frames_per_line, f"took {taken} of {times * frames_per_line} frames"
    return kept


def keep_from_link(module, name):
    make_line, kept_seq, payload_bytes, times = LINK_CASES[name]
    line = make_line()
    frames_per_line = len(creader.deframe(line)[0])
    # Checked before the link's thread exists: its frees meanwhile would
    # hide the probe.
    check_heap_counts_allocations()
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    source = _Source(module, os.ttyname(slave))
    try:
        # Twice first, so that the link's own buffers have grown to what the line needs.
        send_and_keep(source, master, line, frames_per_line, kept_seq, 2)
        gc.collect()
        before = heap_bytes()
        kept = send_and_keep(source, master, line, frames_per_line, kept_seq, times)
        gc.collect()
        grown = heap_bytes() - before
    finally:
        source.stop()
        os.close(master)
        os.close(slave)
    check_kept(kept, times, payload_bytes)
    return grown / times


# --- the tests -------------------------------------------------------------------------

# AddressSanitizer's allocator, preloaded for the sanitizer run of these
# tests, is not glibc's, whose count the measure reads.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="glibc does not count AddressSanitizer's allocations")


def bytes_per_kept_frame(source, module, name):
    env = dict(os.environ, **CHILD_ENV, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, __file__, source, module, name], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout)


@pytest.mark.parametrize("module", ["_creader", "creader"])
@pytest.mark.parametrize("name", list(DEFRAME_CASES))
def test_a_frame_kept_from_deframe_holds_at_most_twice_its_payload_plus_1_kib(module, name):
    payload_bytes = DEFRAME_CASES[name][2]
    per_frame = bytes_per_kept_frame("deframe", module, name)
    assert per_frame <= allowed_bytes(payload_bytes), f"{per_frame:.0f} bytes per kept {payload_bytes} B frame"


@pytest.mark.parametrize("module", ["_creader", "creader"])
@pytest.mark.parametrize("name", list(LINK_CASES))
def test_a_frame_kept_from_a_link_holds_at_most_twice_its_payload_plus_1_kib(module, name):
    payload_bytes = LINK_CASES[name][2]
    # A link's threads allocate beside the kept frames (queues growing, log
    # lines), which only ever adds to the measure: the least of a few runs is
    # what the frames themselves hold.
    per_frame = min(bytes_per_kept_frame("link", module, name) for _ in range(LINK_RUNS))
    assert per_frame <= allowed_bytes(payload_bytes), f"{per_frame:.0f} bytes per kept {payload_bytes} B frame"


if __name__ == "__main__":
    source, module, name = sys.argv[1:]
    measure = keep_from_deframe if source == "deframe" else keep_from_link
    print(json.dumps(measure(module, name)))
