"""The bridge on Zenoh, for real: peers in separate processes on 127.0.0.1 with explicit endpoints."""

from __future__ import annotations

import logging
import threading
import time

import pytest

import creader
from creader.bridge import ZenohOptions
from bridge_engines import CuttingProxy, Reader, free_port, wait_until

STREAMS = 5
RATE_PER_STREAM = 2000


def send_paced(link, seconds, during=None):
    """Sends STREAMS x RATE_PER_STREAM frames/s for ``seconds``, to absolute deadlines; returns the count per stream."""
    sent = dict.fromkeys(range(STREAMS), 0)
    tick = 0.001
    per_tick = RATE_PER_STREAM * tick
    start = time.monotonic()
    ticks = int(seconds / tick)
    for n in range(ticks):
        due = start + n * tick
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        if during is not None and n == ticks // 3:
            during()
        want = int((n + 1) * per_tick)
        for stream_id in range(STREAMS):
            while sent[stream_id] < want:
                link.send(b"%08d" % sent[stream_id] + bytes(56), stream_id)
                sent[stream_id] += 1
    return sent


def check_accounted(found, sent, bridge_stats, host, device):
    """Every seq once, in order per stream, and sent = received + counted drops (link, bridge, network)."""
    received = 0
    for stream_id, count in sent.items():
        seqs = found["seqs"].get(stream_id, [])
        assert seqs == sorted(set(seqs)), f"stream {stream_id}: out of order or duplicated"
        assert not seqs or seqs[-1] < count
        received += len(seqs)
    stats = found["stats"]
    assert stats["duplicates"] == 0
    assert received == stats["received"]
    counted = (host.stats()["dropped_out"] + device.stats()["dropped"] + bridge_stats["dropped"] + stats["missed"]
               + stats["overflowed"])
    assert received + counted == sum(sent.values()), (received, counted, bridge_stats, stats)


@pytest.fixture
def linked():
    device, host = creader.pair()
    with device, host:
        yield device, host


def bridge_on(device, port, prefix="test/dev", **options):
    return creader.Bridge(device, prefix, zenoh=ZenohOptions(listen=(f"tcp/127.0.0.1:{port}",)), **options)


@pytest.mark.slow
def test_five_streams_at_two_khz_arrive_once_in_order_or_counted(linked):
    device, host = linked
    port = free_port()
    with bridge_on(device, port) as bridge:
        reader = Reader(f"zenoh:test/dev?connect=tcp/127.0.0.1:{port}", STREAMS * RATE_PER_STREAM * 5, 120)
        reader.wait_ready()
        time.sleep(1.0)  # the reader's subscriptions reach the bridge's peer
        sent = send_paced(host, 5.0)
        found = reader.result(timeout=180)
        stats = bridge.stats()
    check_accounted(found, sent, stats, host, device)
    assert stats["published"] + stats["dropped"] == device.stats()["frames_in"]


@pytest.mark.slow
def test_a_two_second_outage_loses_nothing_silently(linked, caplog):
    device, host = linked
    port = free_port()
    proxy = CuttingProxy(port)
    caplog.set_level(logging.INFO)
    try:
        with bridge_on(device, port) as bridge:
            reader = Reader(f"zenoh:test/dev?connect=tcp/127.0.0.1:{proxy.port}", STREAMS * RATE_PER_STREAM * 5, 120)
            reader.wait_ready()
            time.sleep(1.0)
            cutting = threading.Thread(target=proxy.cut, args=(2.0,))
            sent = send_paced(host, 5.0, during=cutting.start)
            cutting.join()
            found = reader.result(timeout=180)
            stats = bridge.stats()
    finally:
        proxy.close()
    check_accounted(found, sent, stats, host, device)
    assert "network down" in reader.log and "reconnected" in reader.log, reader.log
