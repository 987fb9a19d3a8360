"""The bridge's shared parts without an engine: queues, keys, the attachment's bytes, remote addresses."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

import creader
from creader.bridge import MqttOptions, ZenohOptions, check_prefix, default_prefix, parse_remote
from creader.bridge._attachment import pack, unpack
from creader.bridge._outbox import Outbox


def frame(stream_id, seq):
    return creader.Frame(stream_id, seq, 1000 + seq, b"p%d" % seq, 2000 + seq)


def test_a_full_queue_drops_its_own_oldest_counts_them_and_keeps_arrival_order():
    outbox = Outbox(depth=3)
    for seq in range(5):
        outbox.put(frame(1, seq))
        outbox.put(frame(2, seq))
    taken = outbox.take(0)
    assert [(f.stream_id, f.seq) for f in taken] == [(1, 2), (2, 2), (1, 3), (2, 3), (1, 4), (2, 4)]
    assert outbox.counts() == ({1: 2, 2: 2}, {}, 0)


def test_one_busy_stream_never_evicts_another():
    outbox = Outbox(depth=2)
    outbox.put(frame(7, 0))
    for seq in range(100):
        outbox.put(frame(1, seq))
    assert [(f.stream_id, f.seq) for f in outbox.take(0)] == [(7, 0), (1, 98), (1, 99)]
    assert outbox.counts()[0] == {1: 98}


def frames_of(*pairs):
    return [frame(stream_id, seq) for stream_id, seq in pairs]


# (depth, the lists put one after another, what a take then hands over, drops per stream)
PUT_MANY = [
    (3, [frames_of((1, 0), (2, 0), (1, 1)), frames_of((1, 2), (1, 3), (2, 1))],
     [(2, 0), (1, 1), (1, 2), (1, 3), (2, 1)], {1: 1}),
    # One list holding more of a stream than its queue keeps: its oldest give way, the other stream's stay.
    (2, [frames_of(*[(5, seq) for seq in range(6)], (6, 0))], [(5, 4), (5, 5), (6, 0)], {5: 4}),
    # Drops enough to compact the queue many times over before the take.
    (4, [frames_of((9, 0))] + [frames_of((7, seq), (8, seq)) for seq in range(5000)],
     [(9, 0)] + [(stream_id, seq) for seq in range(4996, 5000) for stream_id in (7, 8)], {7: 4996, 8: 4996}),
]


@pytest.mark.parametrize("depth, puts, taken, dropped", PUT_MANY)
def test_lists_of_frames_queue_in_arrival_order_and_drop_each_streams_oldest(depth, puts, taken, dropped):
    outbox = Outbox(depth)
    assert sum(outbox.put_many(frames) for frames in puts) == sum(dropped.values())
    assert outbox.counts() == (dropped, {}, len(taken))
    assert [(f.stream_id, f.seq) for f in outbox.take(0)] == taken
    assert outbox.counts() == (dropped, {}, 0)
    # Drops taken into account once: the next take starts afresh.
    outbox.put_many(frames_of((1, 100)))
    assert [(f.stream_id, f.seq) for f in outbox.take(0)] == [(1, 100)]


def test_the_rate_limit_admits_a_seconds_worth_then_counts_the_rest():
    outbox = Outbox(depth=1000, rate_limit=10)
    for seq in range(50):
        outbox.put(frame(3, seq))
    assert [f.seq for f in outbox.take(0)] == list(range(10))
    assert outbox.counts()[1] == {3: 40}


# The attachment's bytes written out by hand from its layout: version 1, then
# stream_id u32, seq u32, ts_ns i64, rx_ns i64, all little-endian.
ATTACHMENTS = [
    (creader.Frame(1, 2, 3, b"", 4), "01" "01000000" "02000000" "0300000000000000" "0400000000000000"),
    (creader.Frame(0xFFFFFFFF, 0x01020304, -1, b"x", 0x1122334455667788),
     "01" "ffffffff" "04030201" "ffffffffffffffff" "8877665544332211"),
]


@pytest.mark.parametrize("sample, hex_bytes", ATTACHMENTS)
def test_the_attachment_is_its_documented_bytes_and_reads_back(sample, hex_bytes):
    assert pack(sample).hex() == hex_bytes
    assert unpack(sample.payload, bytes.fromhex(hex_bytes)) == sample


@pytest.mark.parametrize("attachment", [b"", bytes(24), b"\x02" + bytes(24), bytes(26)])
def test_an_attachment_of_another_layout_is_refused(attachment):
    with pytest.raises(ValueError, match="expected 25 bytes, version 1"):
        unpack(b"", attachment)


@pytest.mark.parametrize("prefix", ["", "a//b", "/a", "a/", "a/*/b", "a/**", "a/+/b", "a/#", "a b", "a/$x", "a?b"])
def test_a_prefix_with_wildcards_or_empty_segments_is_refused(prefix):
    with pytest.raises(ValueError, match="malformed prefix"):
        check_prefix(prefix)


def test_the_default_prefix_is_hostname_and_device_made_valid(monkeypatch):
    monkeypatch.setattr("socket.gethostname", lambda: "lab pc#2")
    assert default_prefix("/dev/serial/by-id/usb-Zentha_Cam+1-if00") == "creader/lab_pc_2/usb-Zentha_Cam_1-if00"
    assert check_prefix(default_prefix("usb:1d6b:0104")) == default_prefix("usb:1d6b:0104")


def test_remote_addresses_name_their_prefix_and_options(monkeypatch):
    monkeypatch.setenv("CREADER_MQTT_PASSWORD", "s3cret")
    assert parse_remote("zenoh:a/b?connect=tcp/10.0.0.5:7447&connect=tcp/10.0.0.6:7447") == (
        "a/b", ZenohOptions(connect=("tcp/10.0.0.5:7447", "tcp/10.0.0.6:7447")))
    prefix, options = parse_remote("mqtt://robot@broker.local:1884/fleet/arm1")
    assert (prefix, options) == ("fleet/arm1", MqttOptions("broker.local", 1884, "robot", "s3cret"))
    assert "s3cret" not in repr(options)


def test_importing_creader_imports_no_engine():
    result = subprocess.run([sys.executable, "-c", "import sys, creader, creader.bridge; "
                             "print(sorted(m for m in sys.modules if m.split('.')[0] in ('zenoh', 'paho')))"],
                            capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "[]", result.stderr


def test_a_missing_engine_is_one_line_saying_how_to_install_it(tmp_path):
    # A package named like the engine that fails to import stands for one not installed.
    (tmp_path / "zenoh").mkdir()
    (tmp_path / "zenoh" / "__init__.py").write_text("raise ImportError('not here')\n")
    script = ("import creader\nfrom creader.bridge import ZenohOptions\na, b = creader.pair()\n"
              "try:\n    creader.Bridge(a, 'x', zenoh=ZenohOptions())\nexcept creader.bridge.EngineMissing as e:\n"
              "    print(e)\na.close(); b.close()\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env={**os.environ,
                                 "PYTHONPATH": os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")]))})
    assert result.stdout == "the Zenoh engine is not installed: pip install 'zentha-creader[bridge]'\n", result.stderr
