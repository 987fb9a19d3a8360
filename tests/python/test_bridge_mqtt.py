"""The bridge on MQTT 5, for real: Debian's mosquitto started by the test on a free loopback port."""

from __future__ import annotations

import json
import logging
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import creader
from creader.bridge import BridgeError, MqttOptions, RemoteLink, Tls
from bridge_engines import CuttingProxy, Reader, mosquitto, throwaway_ca, wait_until
from test_bridge_zenoh import RATE_PER_STREAM, STREAMS, check_accounted, received, send_paced


@pytest.fixture
def linked():
    device, host = creader.pair()
    with device, host:
        yield device, host


@pytest.fixture
def broker(tmp_path):
    with mosquitto(tmp_path) as port:
        yield port


@pytest.mark.slow
def test_five_streams_at_two_khz_through_a_two_second_outage_arrive_once_in_order_or_counted(linked, broker,
                                                                                              caplog):
    device, host = linked
    proxy = CuttingProxy(broker)
    caplog.set_level(logging.INFO)
    try:
        with creader.Bridge(device, "test/dev", mqtt=MqttOptions("127.0.0.1", proxy.port)) as bridge:
            reader = Reader(f"mqtt://127.0.0.1:{broker}/test/dev", STREAMS * RATE_PER_STREAM * 5, 180)
            reader.wait_ready()
            time.sleep(1.0)
            cutting = threading.Thread(target=proxy.cut, args=(2.0,))
            sent = send_paced(host, 5.0, during=cutting.start)
            cutting.join()
            found = reader.result(timeout=240)
            stats = bridge.stats()
    finally:
        proxy.close()
    check_accounted(found, sent, stats, host, device)
    messages = [r.getMessage() for r in caplog.records]
    assert any("lost" in m for m in messages) and any("reconnected" in m for m in messages), messages


# Asks ``count`` commands as MQTT 5 requests (a response topic and correlation data), one after the other.
_COMMANDER = textwrap.dedent("""
    import json, queue, sys
    import paho.mqtt.client as mqtt
    from paho.mqtt.enums import CallbackAPIVersion
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
    port, topic, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    answers = queue.Queue()
    client = mqtt.Client(CallbackAPIVersion.VERSION2, protocol=mqtt.MQTTv5)
    client.on_message = lambda c, u, m: answers.put((m.properties.CorrelationData, json.loads(m.payload)))
    client.connect("127.0.0.1", port)
    client.subscribe("replies/me", qos=1)
    client.loop_start()
    acknowledged, other = 0, None
    for n in range(count):
        properties = Properties(PacketTypes.PUBLISH)
        properties.ResponseTopic = "replies/me"
        properties.CorrelationData = b"%d" % n
        client.publish(topic, b"cmd %d" % n, qos=1, properties=properties)
        correlation, answer = answers.get(timeout=30)
        if correlation == b"%d" % n and answer.get("sent"):
            acknowledged += 1
        elif other is None:
            other = answer
    client.loop_stop()
    print(json.dumps({"acknowledged": acknowledged, "other": other}))
""")


@pytest.mark.slow
def test_five_hundred_requests_are_acknowledged_and_reach_the_device_in_order(linked, broker):
    device, host = linked
    with creader.Bridge(device, "test/dev", mqtt=MqttOptions("127.0.0.1", broker)) as bridge:
        result = subprocess.run([sys.executable, "-c", _COMMANDER, str(broker), "test/dev/cmd/2", "500"],
                                capture_output=True, text=True, timeout=300)
        frames = received(host, 500, timeout=10)
        stats = bridge.stats()
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"acknowledged": 500, "other": None}
    assert [(f.stream_id, bytes(f.payload)) for f in frames] == [(2, b"cmd %d" % n) for n in range(500)]
    assert stats["commands"] == 500


def test_a_refused_login_is_one_line_and_the_password_is_never_shown(linked, tmp_path):
    device, host = linked
    with mosquitto(tmp_path, password=("robot", "right-one")) as port:
        with pytest.raises(BridgeError, match="refused the connection: (Not authorized|Bad user name or password)$"):
            creader.Bridge(device, "test/dev", mqtt=MqttOptions("127.0.0.1", port, "robot", "wrong-one"))
        secret = tmp_path / "password"
        secret.write_text("wrong-one\n")
        result = subprocess.run([sys.executable, "-m", "creader", "bridge", device.path, "--shared", "--mqtt",
                                 f"127.0.0.1:{port}", "--username", "robot", "--password-file", str(secret),
                                 "-v"], capture_output=True, text=True, timeout=60)
        host.send(b"after", 1)
        assert [bytes(f.payload) for f in received(device, 1, timeout=10)] == [b"after"]
        with creader.Bridge(device, "test/dev", mqtt=MqttOptions("127.0.0.1", port, "robot", "right-one")) as bridge:
            assert bridge.stats()["connected"]
    assert result.returncode == 1
    assert "refused the connection" in result.stderr.splitlines()[-1]
    assert "wrong-one" not in result.stderr + result.stdout


# paho 2.2 leaves the socket of a handshake that failed (the untrusted case) to the collector.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_frames_over_tls_with_a_throwaway_ca(linked, tmp_path, caplog):
    device, host = linked
    ca, cert, key = throwaway_ca(tmp_path)
    with mosquitto(tmp_path, tls=(ca, cert, key)) as port:
        options = MqttOptions("localhost", port, tls=Tls(str(ca)))
        with creader.Bridge(device, "test/tls", mqtt=options) as bridge, \
                RemoteLink(f"mqtts://localhost:{port}/test/tls?ca={ca}") as remote:
            wait_until(lambda: bridge.stats()["connected"] and remote.stats()["connected"], 30, "both connected")
            time.sleep(1.0)
            host.send(b"over tls", 6)
            frames = []
            wait_until(lambda: frames.extend(remote.frames(0.1)) or frames, 30, "the frame")
        # Without the test's CA the broker's certificate is not trusted: never connected.
        untrusted = MqttOptions("localhost", port, tls=Tls("/etc/ssl/certs/ca-certificates.crt"))
        with caplog.at_level(logging.WARNING), creader.Bridge(device, "test/tls", mqtt=untrusted) as refused:
            connected = refused.stats()["connected"]
    assert not connected and any("cannot reach the MQTT broker" in r.getMessage() for r in caplog.records)
    assert [(f.stream_id, bytes(f.payload)) for f in frames] == [(6, b"over tls")]
