"""A remote device read through a bridge: frames, state and counters with a link's shape.

``zenoh:PREFIX[?connect=EP&listen=EP&scout=1&ca=F&cert=F&key=F]`` or
``mqtt://[USER@]HOST[:PORT]/PREFIX[?ca=F&cert=F&key=F]`` (``mqtts://`` for
TLS); the MQTT password comes from ``CREADER_MQTT_PASSWORD`` or the file
named by ``CREADER_MQTT_PASSWORD_FILE``, never from the address.
"""

from __future__ import annotations

import json
import logging
import threading
import urllib.parse
from collections import deque
from collections.abc import Buffer, Callable
from types import TracebackType
from typing import Any

from .._codec import deframe
from .._native import Frame
from . import _keys
from ._engine import MqttOptions, Tls, ZenohOptions
from ._secrets import mqtt_password_from_environment

logger = logging.getLogger(__name__)

DEFAULT_MAX_DEPTH = 65536
# Frames remembered per stream to recognise one delivered twice (an MQTT
# QoS 1 resend after a reconnect).
_SEEN_PER_STREAM = 4096
# The link counters a remote state carries, shown as zero before the first one arrives.
_LINK_COUNTERS = ("frames_in", "bytes_in", "decode_errors", "dropped", "dropped_out", "reopens")

StateListener = Callable[[str, str], object]


def is_remote(path: str) -> bool:
    """True when ``path`` names a remote device (``zenoh:...``, ``mqtt://...``, ``mqtts://...``)."""
    return path.startswith(("zenoh:", "mqtt://", "mqtts://"))


def _tls(query: dict[str, list[str]]) -> Tls | None:
    ca = query.get("ca", [None])[-1]
    if ca is None:
        if "cert" in query or "key" in query:
            raise ValueError("TLS needs ca= as well as cert= and key=")
        return None
    return Tls(ca, query.get("cert", [None])[-1], query.get("key", [None])[-1])


def parse_remote(path: str) -> tuple[str, ZenohOptions | MqttOptions]:
    """The prefix and engine options a remote address names; ``ValueError`` when malformed."""
    if path.startswith("zenoh:"):
        rest, _, query_text = path[len("zenoh:"):].partition("?")
        query = urllib.parse.parse_qs(query_text, keep_blank_values=True, strict_parsing=bool(query_text))
        unknown = set(query) - {"connect", "listen", "scout", "ca", "cert", "key"}
        if unknown:
            raise ValueError(f"unknown Zenoh option {sorted(unknown)[0]!r} in {path!r}")
        options: ZenohOptions | MqttOptions = ZenohOptions(
            connect=tuple(query.get("connect", ())), listen=tuple(query.get("listen", ())),
            scout=query.get("scout", ["0"])[-1] in ("1", "true", "yes"), tls=_tls(query))
        return _keys.check_prefix(rest), options
    url = urllib.parse.urlsplit(path)
    if url.scheme not in ("mqtt", "mqtts") or not url.hostname:
        raise ValueError(f"malformed remote address {path!r}: use zenoh:PREFIX or mqtt://HOST[:PORT]/PREFIX")
    if url.password is not None:
        raise ValueError("an MQTT password is never given in the address: set CREADER_MQTT_PASSWORD "
                         "or CREADER_MQTT_PASSWORD_FILE")
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True, strict_parsing=bool(url.query))
    unknown = set(query) - {"ca", "cert", "key"}
    if unknown:
        raise ValueError(f"unknown MQTT option {sorted(unknown)[0]!r} in {path!r}")
    tls = _tls(query)
    if url.scheme == "mqtts" and tls is None:
        raise ValueError("mqtts:// needs ca=FILE, the CA that signed the broker's certificate")
    try:
        port = url.port
    except ValueError:
        raise ValueError(f"malformed port in {path!r}") from None
    options = MqttOptions(url.hostname, port, url.username, mqtt_password_from_environment(), tls)
    return _keys.check_prefix(url.path.strip("/")), options


class RemoteLink:
    """A remote device's frames and state, read through its bridge; a context manager.

    Has the parts of ``Link`` that reading needs: ``frames(timeout)``,
    ``stats()``, ``on_state(fn)``, ``path``. ``stats()`` holds the remote
    link's counters from its last state, with ``dropped`` also counting
    the frames the bridge dropped and those this side found missing
    (``bridge_dropped``, ``missed``), and ``link_up`` only while both the
    network and the remote device are up.
    """

    def __init__(self, path: str, max_depth: int = DEFAULT_MAX_DEPTH) -> None:
        self.path = path
        self.prefix, self._options = parse_remote(path)
        self._ready: deque[Frame] = deque()
        self._arrived = threading.Condition()
        self._max_depth = max_depth
        # Guarded by _arrived.
        self._seen: dict[int, tuple[deque[tuple[int, int]], set[tuple[int, int]]]] = {}
        self._counts = {"received": 0, "duplicates": 0, "missed": 0, "overflowed": 0, "malformed": 0}
        self._remote: dict[str, Any] = {}
        self._state_listeners: list[StateListener] = []
        self._state: tuple[str, str] | None = None
        self._closer: Callable[[], None] | None = None
        self._connected: Callable[[], bool] = lambda: False

    def __repr__(self) -> str:
        return f"<creader.RemoteLink {self.path!r}>"

    def start(self) -> None:
        """Subscribes to the remote device's keys; ``BridgeError`` when the engine cannot start."""
        if self._closer is not None:
            return
        if isinstance(self._options, ZenohOptions):
            from ._zenoh_remote import subscribe_zenoh

            self._closer, self._connected = subscribe_zenoh(self._options, self.prefix, self)
        else:
            from ._mqtt import subscribe_mqtt

            self._closer, self._connected = subscribe_mqtt(self._options, self.prefix, self)

    def close(self) -> None:
        """Unsubscribes and closes the session; safe twice."""
        closer, self._closer = self._closer, (lambda: None)
        if closer is not None:
            closer()
        with self._arrived:
            self._arrived.notify_all()

    stop = close

    def __enter__(self) -> RemoteLink:
        self.start()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def on_state(self, fn: StateListener) -> None:
        """Calls ``fn(state, reason)`` when the remote link's state changes (from the engine's thread)."""
        self._state_listeners.append(fn)

    def frames(self, timeout: float | None = 0.0) -> list[Frame]:
        """Frames that arrived, waiting up to ``timeout`` seconds (None: as long as it takes) for the first."""
        with self._arrived:
            if not self._ready and timeout != 0:
                self._arrived.wait(timeout)
            taken = list(self._ready)
            self._ready.clear()
            return taken

    def stats(self) -> dict[str, int | bool]:
        """The remote link's counters, with what was lost on the way counted in ``dropped``."""
        remote = self._remote
        link: dict[str, Any] = remote.get("link", {})
        bridge: dict[str, Any] = remote.get("bridge", {})
        with self._arrived:
            counts = dict(self._counts)
        stats: dict[str, int | bool] = {name: int(link.get(name, 0)) for name in _LINK_COUNTERS}
        bridge_dropped = int(bridge.get("dropped", 0))
        stats["dropped"] += bridge_dropped + counts["missed"] + counts["overflowed"]
        stats.update(bridge_dropped=bridge_dropped, connected=self._connected(),
                     link_up=bool(link.get("link_up", False)) and self._connected(),
                     busy=bool(link.get("busy", False)), **counts)
        return stats

    # Called from the engine's threads.

    def deliver(self, frames: list[Frame]) -> None:
        with self._arrived:
            for frame in frames:
                key = (frame.seq, frame.ts_ns)
                recent = self._seen.get(frame.stream_id)
                if recent is None:
                    recent = self._seen[frame.stream_id] = (deque(), set())
                order, seen = recent
                if key in seen:
                    self._counts["duplicates"] += 1
                    continue
                seen.add(key)
                order.append(key)
                if len(order) > _SEEN_PER_STREAM:
                    seen.discard(order.popleft())
                if len(self._ready) >= self._max_depth:
                    self._ready.popleft()
                    self._counts["overflowed"] += 1
                self._ready.append(frame)
                self._counts["received"] += 1
            self._arrived.notify_all()

    def deliver_batch(self, data: Buffer, rx_ns: int) -> None:
        frames, _ = deframe(bytes(data), rx_ns)
        self.deliver(frames)

    def missed(self, count: int) -> None:
        with self._arrived:
            self._counts["missed"] += count
        logger.warning("%s: %d frames were lost on the way and could not be recovered", self.path, count)

    def malformed(self, what: str) -> None:
        with self._arrived:
            self._counts["malformed"] += 1
            first = self._counts["malformed"] == 1
        if first:
            logger.warning("%s: ignored a malformed message (%s); later ones are only counted", self.path, what)

    def state_arrived(self, payload: bytes) -> None:
        try:
            remote = json.loads(payload)
            state, reason = str(remote["state"]), str(remote.get("reason", ""))
        except (ValueError, KeyError, TypeError) as error:
            self.malformed(f"state: {error}")
            return
        self._remote = remote
        if (state, reason) != self._state:
            self._state = (state, reason)
            for fn in self._state_listeners:
                try:
                    fn(state, reason)
                except Exception:
                    logger.exception("%s: state listener %r raised", self.path, fn)

