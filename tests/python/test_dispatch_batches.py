"""A batch listener: each take's frames at once, beside the listeners called per frame."""

import time

import pytest

import creader

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement
STREAMS = 3


def send_bursts(link, bursts, per_burst):
    """Sends bursts of frames across the streams; returns (stream_id, seq, payload) in the order sent."""
    sent = []
    for burst in range(bursts):
        for n in range(per_burst):
            stream_id = n % STREAMS
            payload = b"%d.%d" % (burst, n)
            link.send(payload, stream_id)
            sent.append((stream_id, payload))
        assert link.flush(GENEROUS)
    seqs = dict.fromkeys(range(STREAMS), 0)
    numbered = []
    for stream_id, payload in sent:
        numbered.append((stream_id, seqs[stream_id], payload))
        seqs[stream_id] += 1
    return numbered


def heard(frames):
    return [(f.stream_id, f.seq, bytes(f.payload)) for f in frames]


def wait_for(condition):
    deadline = time.monotonic() + GENEROUS
    while not condition():
        assert time.monotonic() < deadline, "not within the bound"
        time.sleep(0.01)


@pytest.mark.parametrize("also_per_frame", [False, True], ids=["alone", "beside a per-frame listener"])
def test_a_batch_listener_hears_every_frame_once_in_order(also_per_frame):
    device, host = creader.pair()
    with device, host:
        batches, one_by_one = [], []
        device._add_batch_listener(batches.append)
        if also_per_frame:
            device.add_listener(one_by_one.append)
        sent = send_bursts(host, bursts=20, per_burst=50)
        wait_for(lambda: sum(map(len, batches)) >= len(sent))
    assert all(type(batch) is list and batch for batch in batches)
    assert heard(frame for batch in batches for frame in batch) == sent
    assert heard(one_by_one) == (sent if also_per_frame else [])


def test_a_removed_batch_listener_hears_nothing_more_and_frames_go_back_to_the_link():
    device, host = creader.pair()
    with device, host:
        batches = []
        listener = batches.append
        device._add_batch_listener(listener)
        first = send_bursts(host, bursts=1, per_burst=10)
        wait_for(lambda: sum(map(len, batches)) >= len(first))
        device._remove_batch_listener(listener)
        host.send(b"after", 1)
        got = device.frames(GENEROUS)
    assert heard(frame for batch in batches for frame in batch) == first
    assert heard(got) == [(1, sum(stream_id == 1 for stream_id, _, _ in first), b"after")]
