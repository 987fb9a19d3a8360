"""One side stops taking what the other gives it: memory stays bounded and
every frame is accounted for."""

import os
import threading
import time

import pytest

import _creader
import creader
from fault_kit import GENEROUS, OUTBOX_FRAMES, SANITIZED, assert_accounted, resident_bytes, wait_until

SLACK = 8 << 20  # bytes of resident memory allowed beyond what the queues may hold


@pytest.mark.slow
def test_host_that_never_reads_while_python_sends_flat_out_for_a_minute(host):
    payload = bytes(range(1, 256)) * 4  # ~1 KiB, no zeros
    line = len(creader.encode(1, 2**32 - 1, time.time_ns(), payload))
    # The queued frames plus the batch being written, each at most the outbox bound.
    bound = 2 * OUTBOX_FRAMES * line + SLACK
    sent = 0
    with creader.open(host.path) as link:
        base = resident_bytes()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for _ in range(1000):
                link.send(payload, stream_id=1)
            sent += 1000
            growth = resident_bytes() - base
            assert SANITIZED or growth < bound, f"{growth} bytes more resident after {sent} frames"
            s = assert_accounted(link, sent)
            assert s["pending_out"] <= 2 * OUTBOX_FRAMES
        # What the link really does: it calls the host stalled and, the
        # pending frames being bounded, sheds the oldest of the rest.
        assert s["stalled"]
        assert s["frames_out"] < 1000  # only what the line buffers ever took

        # The host reads again.
        reading = threading.Event()
        reading.set()

        def host_reads():
            while reading.is_set():
                host.read()

        reader = threading.Thread(target=host_reads)
        reader.start()
        try:
            assert wait_until(lambda: not link.stats()["stalled"])
            after = [b"after %d" % i for i in range(10)]
            for p in after:
                link.send(p, stream_id=2)
            assert link.flush(GENEROUS)
            s = assert_accounted(link, sent + len(after))
            assert s["pending_out"] == 0
            assert wait_until(lambda: len(host.decoded()[0]) == s["frames_out"])
        finally:
            reading.clear()
            reader.join(GENEROUS)

    frames, corrupt = host.decoded()
    assert (len(frames), corrupt) == (s["frames_out"], 0)
    assert [bytes(f) for f in frames if f.stream_id == 2] == after
    seqs = [f.seq for f in frames if f.stream_id == 1]
    assert all(a < b for a, b in zip(seqs, seqs[1:]))  # the oldest gave way, nothing repeated
    assert seqs[-1] == sent - 1  # and the newest survived


class ReaderLayer:
    def __init__(self, path, max_depth):
        self.r = _creader.Reader(path, max_depth)
        self.r.start()

    def dropped(self):
        return self.r.dropped()

    def settled(self, count):
        return True  # no frame counter: dropped() reaching its exact value says it

    def take(self):
        return self.r.poll_batch(0)

    def stop(self):
        self.r.stop()


class LinkLayer:
    def __init__(self, path, max_depth):
        self.link = creader.open(path, max_depth)
        self.link.start()

    def dropped(self):
        return self.link.stats()["dropped"]

    def settled(self, count):
        return self.link.stats()["frames_in"] == count

    def take(self):
        return self.link.frames(0)

    def stop(self):
        self.link.stop()


@pytest.mark.parametrize("layer", [ReaderLayer, LinkLayer], ids=["_creader.Reader", "creader link"])
def test_python_that_never_polls_keeps_max_depth_frames_and_counts_the_rest(fifo, host, layer):
    max_depth, count, size = 256, 10_000, 4000

    def payload(seq):
        return bytes([seq % 255 + 1]) * size

    bound = max_depth * size + SLACK
    atomic = os.pathconf(fifo, "PC_PIPE_BUF")
    # A _creader.Reader takes a FIFO for its device, and the host writes into
    # it: each line fits in one atomic pipe write, so the device's own leading
    # delimiter cannot split it. A creader link opens nothing but a terminal:
    # a pseudo-terminal, whose host side writes.
    side = layer(fifo if layer is ReaderLayer else host.path, max_depth)
    try:
        writer = os.open(fifo, os.O_WRONLY) if layer is ReaderLayer else None
        try:
            base, peak = resident_bytes(), 0
            for seq in range(count):
                line = creader.encode(5, seq, seq, payload(seq))
                if writer is None:
                    host.write(line)
                else:
                    assert len(line) <= atomic
                    os.write(writer, line)
                if seq % 100 == 0:
                    peak = max(peak, resident_bytes() - base)
                    assert SANITIZED or peak < bound, f"{peak} bytes more resident after {seq} frames"
        finally:
            if writer is not None:
                os.close(writer)
        assert wait_until(lambda: side.settled(count) and side.dropped() == count - max_depth)
        time.sleep(0.2)  # nothing more comes, and nothing more is counted
        assert side.dropped() == count - max_depth
        frames = side.take()
    finally:
        side.stop()
    assert [f.seq for f in frames] == list(range(count - max_depth, count))
    assert all(bytes(f) == payload(f.seq) and f.ts_ns == f.seq for f in frames)
