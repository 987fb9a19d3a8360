"""The bridge on Zenoh, for real: peers in separate processes on 127.0.0.1 with explicit endpoints."""

from __future__ import annotations

import json
import logging
import os
import subprocess
import sys
import threading
import time
import tty

import pytest

import creader
from creader.bridge import RemoteLink, Tls, ZenohOptions
from bridge_engines import (COMMANDER, PUBLISHER, CuttingProxy, Reader, free_port, run_zenoh_script, throwaway_ca,
                            wait_for_port, wait_until)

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
        # A frame the engine delivered twice (an MQTT QoS 1 resend) reaches nobody twice.
        assert seqs == sorted(set(seqs)), f"stream {stream_id}: out of order or duplicated"
        assert not seqs or seqs[-1] < count
        received += len(seqs)
    stats = found["stats"]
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
        # Queues shorter than the outage is long, so that some frames are dropped and must be counted.
        with bridge_on(device, port, queue_depth=1024) as bridge:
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


def received(link, count, timeout=60.0):
    """The frames ``link`` receives until ``count`` have come, or ``timeout``."""
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        frames += link.frames(0.2)
    return frames


@pytest.mark.slow
def test_five_hundred_commands_are_acknowledged_and_reach_the_device_in_order(linked):
    device, host = linked
    port = free_port()
    with bridge_on(device, port) as bridge:
        out = run_zenoh_script(COMMANDER, f"tcp/127.0.0.1:{port}", "test/dev/cmd/3", 500)
        frames = received(host, 500, timeout=10)
        stats = bridge.stats()
    assert json.loads(out) == {"acknowledged": 500, "other": None}
    assert [(f.stream_id, bytes(f.payload)) for f in frames] == [(3, b"cmd %d" % n) for n in range(500)]
    assert stats["commands"] == 500 and stats["commands_failed"] == 0


def test_a_message_on_tx_over_the_frame_limit_is_refused_whole_and_the_next_goes_through(linked, caplog):
    device, host = linked
    port = free_port()
    with bridge_on(device, port) as bridge:
        run_zenoh_script(PUBLISHER, f"tcp/127.0.0.1:{port}", "test/dev/tx/9", 2 << 20, 10)
        wait_until(lambda: bridge.stats()["tx_frames"] + bridge.stats()["tx_rejected"] == 2, 30, "both handled")
        frames = received(host, 1, timeout=10)
        time.sleep(0.5)
        frames += host.frames(0)
        stats = bridge.stats()
    assert [(f.stream_id, bytes(f.payload)) for f in frames] == [(9, b"t" * 10)]
    assert (stats["tx_frames"], stats["tx_rejected"]) == (1, 1)
    refusals = [r.getMessage() for r in caplog.records if "was not sent" in r.getMessage()]
    assert len(refusals) == 1 and "\n" not in refusals[0]


def test_an_unreachable_endpoint_is_said_once_and_the_link_runs_on(linked, caplog):
    device, host = linked
    caplog.set_level(logging.INFO)
    unreachable = f"tcp/127.0.0.1:{free_port()}"  # nothing listens there
    with creader.Bridge(device, "test/dev", zenoh=ZenohOptions(connect=(unreachable,))) as bridge:
        wait_until(lambda: any("cannot reach" in r.getMessage() for r in caplog.records), 30, "the warning")
        host.send(b"still here", 4)
        wait_until(lambda: bridge.stats()["published"] == 1, 30, "published to nobody")
        time.sleep(1.0)
    assert sum("cannot reach" in r.getMessage() for r in caplog.records) == 1
    assert device.stats()["frames_in"] == 1 and not bridge.stats()["connected"]


@pytest.mark.parametrize("args, words", [
    (["--zenoh", "--connect", "127.0.0.1:7447"], "malformed Zenoh endpoint"),
    (["--zenoh", "--listen", "tcp/localhost"], "needs HOST:PORT"),
    (["--zenoh", "--prefix", "a/*/b"], "malformed prefix"),
    (["--zenoh", "--prefix", "a//b"], "malformed prefix"),
    (["--mqtt", "localhost", "--connect", "tcp/127.0.0.1:1"], "are Zenoh's"),
    (["--zenoh", "--tls-cert", "x.pem"], "need --tls-ca"),
])
def test_malformed_bridge_arguments_are_one_line_and_exit_2(args, words):
    result = subprocess.run([sys.executable, "-m", "creader", "bridge", "/dev/null", *args], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 2
    assert words in result.stderr.splitlines()[-1], result.stderr  # argparse's usage, then the one line


@pytest.mark.parametrize("address, words", [
    ("zenoh:a/#/b", "malformed prefix"),
    ("zenoh:a/b?connect=nowhere", "malformed Zenoh endpoint"),
    ("zenoh:a/b?colour=red", "unknown Zenoh option"),
    ("mqtt://user:secret@localhost/a/b", "never given in the address"),
    ("mqtt:///a/b", "malformed remote address"),
])
def test_malformed_remote_addresses_are_one_line_and_exit_2(tmp_path, address, words):
    result = subprocess.run([sys.executable, "-m", "creader", "record", address, "-o", str(tmp_path / "x.mcap")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert words in result.stderr and "secret" not in result.stderr and result.stderr.count("\n") == 1, \
        result.stderr


@pytest.mark.slow
def test_recording_a_remote_device_equals_recording_it_locally(linked, tmp_path):
    device, host = linked
    port = free_port()
    local = []
    count = 2000
    with bridge_on(device, port) as bridge:
        device.add_listener(local.append)
        recording = subprocess.Popen(
            [sys.executable, "-m", "creader", "record", f"zenoh:test/dev?connect=tcp/127.0.0.1:{port}",
             "-o", str(tmp_path / "remote.mcap"), "--count", str(count)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_until(lambda: bridge.stats()["connected"], 60, "the recorder's peer")
        time.sleep(1.0)
        for n in range(count):
            host.send(b"frame %d" % n, n % 3)
            if n % 100 == 99:
                host.flush(10)
        out, err = recording.communicate(timeout=120)
    assert recording.returncode == 0, err
    with creader.Recorder(tmp_path / "local.mcap") as recorder:
        recorder.write_all(local)
    assert len(local) == count
    assert list(creader.read_recording(tmp_path / "remote.mcap")) == list(creader.read_recording(tmp_path / "local.mcap"))


def test_batched_frames_are_the_frames_sent_with_the_streams_asked_for(linked):
    device, host = linked
    port = free_port()
    with bridge_on(device, port, batch=True, streams={1, 2}) as bridge, \
            RemoteLink(f"zenoh:test/dev?connect=tcp/127.0.0.1:{port}") as remote:
        wait_until(lambda: remote.stats()["connected"], 60, "the reader's peer")
        time.sleep(1.0)
        for n in range(3000):
            host.send(b"b%d" % n, n % 4)
            if n % 100 == 99:
                host.flush(10)  # within the link's outbound bound
        got = []
        wait_until(lambda: got.extend(remote.frames(0.1)) or len(got) >= 1500, 60, "1500 frames")
        stats = bridge.stats()
    assert [(f.stream_id, f.seq, bytes(f.payload)) for f in got] == [
        (n % 4, n // 4, b"b%d" % n) for n in range(3000) if n % 4 in (1, 2)]
    assert stats["batches"] < 1500 and stats["published"] == 1500


@pytest.mark.slow
def test_the_bridge_command_and_watch_of_the_remote_device(tmp_path):
    host, device = os.openpty()
    tty.setraw(host)
    tty.setraw(device)
    port = free_port()
    bridge = subprocess.Popen([sys.executable, "-m", "creader", "bridge", os.ttyname(device), "--zenoh", "--listen",
                               f"tcp/127.0.0.1:{port}", "--prefix", "lab/cam", "--seconds", "60"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_port(port, timeout=60)
        watch = subprocess.Popen([sys.executable, "-m", "creader", "watch", f"zenoh:lab/cam?connect=tcp/127.0.0.1:{port}",
                                  "--seconds", "12"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(4.0)
        for seq in range(200):
            os.write(host, creader.encode(5, seq, time.time_ns(), b"\x01\x02"))
            time.sleep(0.01)
        out, err = watch.communicate(timeout=120)
    finally:
        bridge.terminate()
        bridge_out, bridge_err = bridge.communicate(timeout=60)
        os.close(host)
        os.close(device)
    assert watch.returncode == 0, err
    assert "stream 5: frames 200" in out and "last seq 199" in out, out
    assert bridge.returncode == 0, bridge_err
    assert "published 200 frames, dropped 0" in bridge_out


def test_frames_over_tls_with_a_throwaway_ca(linked, tmp_path):
    device, host = linked
    ca, cert, key = throwaway_ca(tmp_path)
    port = free_port()
    tls = ZenohOptions(listen=(f"tls/localhost:{port}",), tls=Tls(str(ca), str(cert), str(key)))
    with creader.Bridge(device, "test/tls", zenoh=tls) as bridge, \
            RemoteLink(f"zenoh:test/tls?connect=tls/localhost:{port}&ca={ca}") as remote:
        wait_until(lambda: remote.stats()["connected"], 60, "the reader's peer over TLS")
        time.sleep(1.0)
        host.send(b"over tls", 2)
        frames = []
        wait_until(lambda: frames.extend(remote.frames(0.1)) or frames, 30, "the frame")
    assert [(f.stream_id, bytes(f.payload)) for f in frames] == [(2, b"over tls")]
    assert bridge.stats()["published"] == 1


# Attachments a reader refuses: none, another length, another version.
BAD_ATTACHMENTS = [None, bytes(24), b"\x02" + bytes(24)]


def test_frames_with_malformed_attachments_are_counted_and_the_good_ones_still_arrive():
    import zenoh

    from creader.bridge._attachment import pack

    port = free_port()
    with RemoteLink(f"zenoh:test/bad?listen=tcp/127.0.0.1:{port}") as remote:
        config = zenoh.Config()
        config.insert_json5("connect/endpoints", json.dumps([f"tcp/127.0.0.1:{port}"]))
        config.insert_json5("listen/endpoints", "[]")
        config.insert_json5("scouting/multicast/enabled", "false")
        with zenoh.open(config) as session:
            wait_until(lambda: remote.stats()["connected"], 60, "the publisher's peer")
            time.sleep(1.0)  # the reader's subscription is known here
            good = creader.Frame(3, 7, 11, b"good", 13)
            for attachment in BAD_ATTACHMENTS:
                session.put("test/bad/rx/3", b"bad", attachment=attachment)
            session.put("test/bad/rx/3", b"good", attachment=pack(good))
            frames = []
            wait_until(lambda: frames.extend(remote.frames(0.1)) or frames, 30, "the good frame")
        stats = remote.stats()
    assert frames == [good]
    assert (stats["malformed"], stats["received"]) == (len(BAD_ATTACHMENTS), 1)
