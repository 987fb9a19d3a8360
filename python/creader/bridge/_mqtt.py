"""The MQTT engine (MQTT 5, QoS 1) and its reading side.

At most ``max_inflight`` messages wait for the broker's acknowledgement;
while they do, the bridge's sender waits and the per-stream queues take the
strain (dropping their oldest, counted). Unacknowledged messages are sent
again after a reconnect; the reading side discards a frame it already has.
Nagle's algorithm is off: with it each round trip took about 90 ms.
"""

from __future__ import annotations

import json
import logging
import queue
import socket
import threading
import uuid
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .._native import Frame
from . import _attachment, _keys
from ._engine import BridgeError, CommandHandler, MqttOptions, TxHandler, import_engine

if TYPE_CHECKING:
    from ._remote import RemoteLink

logger = logging.getLogger(__name__)

KEEPALIVE_SECONDS = 10
# How long the first connection may take before the bridge says it goes on without one.
FIRST_CONNECT_SECONDS = 5.0
RECONNECT_MIN_SECONDS, RECONNECT_MAX_SECONDS = 0.2, 5
# How often a publish waiting for acknowledgements looks whether the bridge closed.
_CLOSED_CHECK_SECONDS = 0.1
# Refused logins and unknown clients end the attempt: retrying will not change the answer.
_FINAL_REASONS = ("Not authorized", "Bad user name or password", "Client identifier not valid", "Banned")


def _topic(key: str, wildcard: str = "+") -> str:
    return key.replace("*", wildcard)


class _Connection:
    """A paho client that connects in the background, reconnects, and says once when it is down or back."""

    def __init__(self, options: MqttOptions, name: str, on_connected: Callable[[Any], None],
                 on_message: Callable[[Any, object, Any], None],
                 on_publish: Callable[[Any, object, int, Any, object], None] | None = None) -> None:
        mqtt = import_engine("paho.mqtt.client", "MQTT")
        enums = import_engine("paho.mqtt.enums", "MQTT")
        self.mqtt = mqtt
        self._name = name
        self._on_connected = on_connected
        self._first = threading.Event()
        self._refused: str | None = None
        self._connected = False
        self.outages = 0
        client_id = options.client_id or f"creader-{uuid.uuid4().hex[:12]}"
        self.client = client = mqtt.Client(enums.CallbackAPIVersion.VERSION2, client_id=client_id,
                                           protocol=mqtt.MQTTv5)
        if options.username is not None or options.password is not None:
            client.username_pw_set(options.username, options.password)
        if options.tls is not None:
            client.tls_set(ca_certs=options.tls.ca, certfile=options.tls.cert, keyfile=options.tls.key)
        client.max_inflight_messages_set(options.max_inflight)
        client.reconnect_delay_set(RECONNECT_MIN_SECONDS, RECONNECT_MAX_SECONDS)
        client.on_connect = self._connect
        client.on_disconnect = self._disconnect
        client.on_connect_fail = self._connect_fail
        client.on_message = on_message
        if on_publish is not None:
            client.on_publish = on_publish
        self._where = f"{options.host}:{options.effective_port}"
        try:
            client.connect_async(options.host, options.effective_port, keepalive=KEEPALIVE_SECONDS)
        except (OSError, ValueError) as error:
            raise BridgeError(f"MQTT broker {self._where}: {error}") from None
        client.loop_start()
        self._first.wait(FIRST_CONNECT_SECONDS)
        if self._refused is not None:
            self.close()
            raise BridgeError(f"MQTT broker {self._where} refused the connection: {self._refused}")
        if not self._connected:
            logger.warning("%s: cannot reach the MQTT broker %s yet; retrying, the link keeps running",
                           name, self._where)

    def _connect(self, client: Any, userdata: object, flags: object, reason: Any, properties: object) -> None:
        if reason.is_failure:
            if str(reason) in _FINAL_REASONS:
                self._refused = str(reason)
                client.disconnect()
            else:
                logger.warning("%s: the MQTT broker %s refused the connection: %s", self._name, self._where, reason)
            self._first.set()
            return
        sock = client.socket()
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.outages:
            logger.warning("%s: MQTT broker %s reconnected", self._name, self._where)
        self._connected = True
        self._on_connected(client)
        self._first.set()

    def _disconnect(self, client: Any, userdata: object, flags: object, reason: Any, properties: object) -> None:
        if self._connected:
            self.outages += 1
            logger.warning("%s: MQTT broker %s lost (%s); retrying, the link keeps running",
                           self._name, self._where, reason)
        self._connected = False

    def _connect_fail(self, client: Any, userdata: object) -> None:
        self._first.set()

    def connected(self) -> bool:
        return self._connected

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


class MqttEngine:
    """A bridge's MQTT client under ``prefix``."""

    def __init__(self, options: MqttOptions, prefix: str, name: str) -> None:
        properties = import_engine("paho.mqtt.properties", "MQTT")
        packet_types = import_engine("paho.mqtt.packettypes", "MQTT")
        self._properties: Callable[[], Any] = lambda: properties.Properties(packet_types.PacketTypes.PUBLISH)
        self._prefix = prefix
        self._name = name
        # Released as the broker acknowledges: bounds what is in flight.
        self._in_flight = threading.BoundedSemaphore(options.max_inflight)
        self._on_tx: TxHandler | None = None
        self._commands: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._command_thread: threading.Thread | None = None
        self._closed = False
        self._connection = _Connection(options, name, self._subscribe, self._message, self._acknowledged)

    def _subscribe(self, client: Any) -> None:
        if self._on_tx is not None:
            client.subscribe([(_topic(_keys.tx_key(self._prefix, "*")), 1),
                              (_topic(_keys.cmd_key(self._prefix, "*")), 1)])

    def serve(self, on_tx: TxHandler, on_command: CommandHandler) -> None:
        self._on_tx = on_tx
        self._command_thread = threading.Thread(target=self._answer_commands, args=(on_command,),
                                                name=f"creader-mqtt-commands {self._name}", daemon=True)
        self._command_thread.start()
        if self._connection.connected():
            self._subscribe(self._connection.client)

    def _message(self, client: Any, userdata: object, message: Any) -> None:
        stream_id = _keys.stream_of(message.topic)
        if stream_id is None:
            logger.warning("%s: ignored a message on %s: not a stream id", self._name, message.topic)
        elif message.topic == _keys.tx_key(self._prefix, stream_id):
            if self._on_tx is not None:
                self._on_tx(stream_id, message.payload)
        else:
            self._commands.put((stream_id, message))

    def _answer_commands(self, on_command: CommandHandler) -> None:
        while (item := self._commands.get()) is not None:
            stream_id, message = item
            reply = on_command(stream_id, message.payload)
            asked = getattr(message, "properties", None)
            response_topic = getattr(asked, "ResponseTopic", None)
            if not response_topic:
                continue
            properties = self._properties()
            correlation = getattr(asked, "CorrelationData", None)
            if correlation is not None:
                properties.CorrelationData = correlation
            self._connection.client.publish(response_topic, json.dumps(reply).encode(), qos=1,
                                            properties=properties)

    def _acknowledged(self, client: Any, userdata: object, mid: int, reason: Any, properties: object) -> None:
        try:
            self._in_flight.release()
        except ValueError:  # a message published outside the bound (a command's reply)
            pass

    def _publish(self, topic: str, payload: bytes, properties: Any = None) -> None:
        while not self._in_flight.acquire(timeout=_CLOSED_CHECK_SECONDS):
            if self._closed:
                raise BridgeError("the bridge closed while the broker had not acknowledged earlier messages")
        info = self._connection.client.publish(topic, payload, qos=1, properties=properties)
        if info.rc not in (0, 4):  # 4: not connected now, queued for the reconnect
            self._in_flight.release()
            raise BridgeError(f"MQTT publish on {topic} failed: {self._connection.mqtt.error_string(info.rc)}")

    def publish_frames(self, frames: list[Frame]) -> tuple[int, Exception | None]:
        index = 0
        try:
            for index, frame in enumerate(frames):
                properties = self._properties()
                properties.UserProperty = _attachment.properties(frame)
                self._publish(_keys.rx_key(self._prefix, frame.stream_id), bytes(frame), properties)
        except Exception as error:
            return index, error
        return len(frames), None

    def publish_batch(self, data: bytes, rx_ns: int) -> None:
        properties = self._properties()
        properties.UserProperty = [("rx_ns", str(rx_ns))]
        self._publish(_keys.batch_key(self._prefix), data, properties)

    def publish_state(self, state: bytes) -> None:
        self._connection.client.publish(_keys.state_key(self._prefix), state, qos=0, retain=True)

    def connected(self) -> bool:
        return self._connection.connected()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        self._commands.put(None)
        if self._command_thread is not None:
            self._command_thread.join()
        self._connection.close()


def subscribe_mqtt(options: MqttOptions, prefix: str,
                   remote: RemoteLink) -> tuple[Callable[[], None], Callable[[], bool]]:
    """Subscribes ``remote`` to ``prefix``'s frames, batches and state; returns (close, connected)."""
    rx_topic = _topic(_keys.rx_key(prefix, "*"))
    batch_topic, state_topic = _keys.batch_key(prefix), _keys.state_key(prefix)

    def subscribe(client: Any) -> None:
        client.subscribe([(rx_topic, 1), (batch_topic, 1), (state_topic, 0)])

    def message(client: Any, userdata: object, msg: Any) -> None:
        user = getattr(getattr(msg, "properties", None), "UserProperty", None) or []
        if msg.topic == state_topic:
            remote.state_arrived(msg.payload)
        elif msg.topic == batch_topic:
            rx_ns = dict(user).get("rx_ns", "0")
            remote.deliver_batch(msg.payload, int(rx_ns) if rx_ns.isdigit() else 0)
        else:
            try:
                remote.deliver([_attachment.from_properties(msg.payload, user)])
            except ValueError as error:
                remote.malformed(f"{msg.topic}: {error}")

    connection = _Connection(options, remote.path, subscribe, message)
    return connection.close, connection.connected
