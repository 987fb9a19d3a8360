"""The host hangs up in the middle of a frame, in either direction."""

import time

import pytest

import _creader
import creader
from fault_kit import GENEROUS, assert_accounted, settled, wait_until

# How the host goes away. Unplugged: the device node vanishes with it, the
# link's immediate retry fails and a new device appears behind the path later
# (the link opens it as soon as its node appears). Hung up: the host closes
# the port, the node stays and the link reopens it at once.
HANG_UPS = ["unplugged", "hung-up"]


def hang_up(node, link, how):
    """The host goes away as `how` says; returns the host behind the path afterwards."""
    if how == "hung-up":
        node.host.hang_up()
        return node.host
    node.unplug()
    assert wait_until(lambda: not link.stats()["link_up"])
    return node.plug()


def wait_reopened(link):
    assert wait_until(lambda: (s := link.stats())["link_up"] and s["reopens"] >= 1)
    return link.stats()


@pytest.mark.parametrize("how", HANG_UPS)
def test_half_a_frame_from_a_host_that_hangs_up_never_reaches_the_next_one(node, how):
    host = node.plug()
    with creader.open(node.path) as link:
        line = creader.encode(1, 0, 0, bytes(range(1, 200)))
        half = line[: len(line) // 2]
        host.write(half)
        assert wait_until(lambda: link.stats()["bytes_in"] == len(half))  # it is in the link's hands

        host = hang_up(node, link, how)
        s = wait_reopened(link)
        assert s["reopens"] == 1 and s["frames_in"] == 0 and s["decode_errors"] == 0

        # No leading delimiter: whatever the old line left must be gone already.
        whole = [(2, seq, b"whole %d" % seq) for seq in range(1, 6)]
        host.write(b"".join(creader.encode(sid, seq, 0, p) for sid, seq, p in whole))
        got = []
        assert wait_until(lambda: got.extend(link.frames(0.05)) or len(got) >= len(whole)), (got, link.stats())
        assert [(f.stream_id, f.seq, bytes(f)) for f in got] == whole
        s = link.stats()
        assert (s["frames_in"], s["decode_errors"], s["reopens"], s["dropped"]) == (5, 0, 1, 0)

        # And the link still talks to the host that is there now.
        link.send(b"back", stream_id=3)
        assert host.read_until(lambda: host.decoded()[0])
        frames, corrupt = host.decoded()
        assert [(f.stream_id, bytes(f)) for f in frames] == [(3, b"back")] and corrupt == 0


def test_half_a_frame_read_before_a_restart_never_reaches_the_next_one(host):
    r = _creader.Reader(host.path)
    r.start()
    try:
        line = creader.encode(1, 1, 0, bytes(range(1, 200)))
        host.write(creader.encode(1, 0, 0, b"whole") + line[: len(line) // 2])
        assert [f.seq for f in r.poll_batch(int(GENEROUS * 1000))] == [0]
        # Nothing left on the line: the half frame is in the reader's hands.
        assert wait_until(lambda: host.unread_by_device() == 0)
        r.stop()
        r.start()
        host.write(creader.encode(1, 2, 0, b"after restart"))  # no leading delimiter
        got = []
        assert wait_until(lambda: got.extend(r.poll_batch(0)) or got), "the first frame after the restart was lost"
        assert [(f.seq, bytes(f)) for f in got] == [(2, b"after restart")]
    finally:
        r.stop()


@pytest.mark.parametrize("how", HANG_UPS)
def test_host_hanging_up_while_the_device_writes_a_large_frame(node, how):
    host = node.plug()
    count, size = 24, 1 << 16

    def payload(seq):
        return bytes([seq]) * size

    # Where each line ends in the device's count of bytes written, which
    # begins with its own leading delimiter.
    ends, total = set(), 1
    for seq in range(1, count + 1):
        total += len(creader.encode(1, seq, 1, payload(seq)))
        ends.add(total)

    with creader.open(node.path) as link:
        for seq in range(1, count + 1):
            link.send(payload(seq), stream_id=1, seq=seq, ts_ns=1)
        # A slow host: 4 KiB at a time, with pauses, until a few frames are through.
        while link.stats()["frames_out"] < 3:
            assert host.read(limit=4096, timeout=GENEROUS)
            time.sleep(0.002)
        # Then it reads nothing: the device fills the line and stops mid-frame.
        while settled(lambda: link.stats()["bytes_out"], quiet=1.0) in ends:
            host.read(limit=100)
        s = assert_accounted(link, count)
        assert s["pending_out"] > 0
        written_before = s["frames_out"]

        host = hang_up(node, link, how)
        wait_reopened(link)
        s = assert_accounted(link, count)
        # The half-written frame and everything queued behind it were discarded
        # and counted as dropped; none of them as written.
        assert (s["frames_out"], s["pending_out"], s["dropped_out"]) == (written_before, 0, count - written_before)

        after = list(range(count + 1, count + 6))
        for seq in after:
            link.send(b"after %d" % seq, stream_id=1, seq=seq)

        def arrived():
            return [f.seq for f in host.decoded()[0] if f.seq in after]

        assert host.read_until(lambda: arrived() == after), (arrived(), link.stats())
        assert link.flush(GENEROUS)
        s = assert_accounted(link, count + len(after))
        assert s["reopens"] == 1 and s["pending_out"] == 0

    frames = [f for h in node.hosts for f in h.decoded()[0]]
    seqs = [f.seq for f in frames]
    # A hung-up host still holds whole frames from before; none is repeated,
    # none is one the device never finished, and everything sent since arrives.
    old = [seq for seq in seqs if seq <= count]
    assert old == list(range(1, len(old) + 1)) and len(old) <= written_before
    assert seqs == old + after
    assert all(bytes(f) == (payload(f.seq) if f.seq <= count else b"after %d" % f.seq) for f in frames)


def test_a_device_that_hangs_up_as_soon_as_it_opens_is_not_reopened_in_a_tight_loop():
    # A socket whose peer is gone stands for it: each open gives a descriptor
    # that reads end-of-file at once. An open that ends within a second counts
    # as failing, so the pauses grow (0.5 s, then 1, 2...) instead of the link
    # reopening it as fast as its thread can turn.
    import socket

    mine, theirs = socket.socketpair()
    theirs.close()
    link = creader.Link._over_descriptor(mine.fileno(), "hangs up at once", 16, 0.0)
    link.start()
    try:
        time.sleep(2.5)
        s = link.stats()
        events = link._native.take_events()
    finally:
        link.stop()
        mine.close()
    assert 1 <= s["reopens"] <= 4, s
    assert events[:2] == [("up", "opened"), ("down", "hung up (the host closed the port or went away)")]
