"""The Zenoh engine: a peer that listens and connects only where told.

Frames go out through advanced publishers (reliable, blocking congestion
control, a cache a subscriber recovers missed samples from, and heartbeats
that let it count what it could not recover). Zenoh's default of dropping
samples under congestion would lose them without a word.
"""

from __future__ import annotations

import json
import logging
import queue
import threading
from typing import Any

from .._native import Frame
from . import _attachment, _keys
from ._engine import BridgeError, CommandHandler, TxHandler, ZenohOptions, import_engine

logger = logging.getLogger(__name__)

# Samples each stream's publisher keeps for subscribers that missed some:
# a few seconds of a busy stream, a few hundred KiB of 64-byte frames.
CACHE_SAMPLES = 8192
HEARTBEAT_SECONDS = 0.5
# How often the peers are looked at, to say once that the network is down or back.
PEER_CHECK_SECONDS = 0.25
# A peer not reached within this long after the session opens is reported.
FIRST_CONTACT_SECONDS = 3.0


def _zenoh() -> Any:
    return import_engine("zenoh", "Zenoh")


def session_config(options: ZenohOptions) -> Any:
    """The session's configuration: a peer, listening and scouting only where ``options`` say."""
    z = _zenoh()
    config = z.Config()
    settings: dict[str, object] = {
        "mode": "peer",
        "listen/endpoints": list(options.listen),
        "connect/endpoints": list(options.connect),
        "scouting/multicast/enabled": options.scout,
        # Peers tell each other of further peers, which are then connected to
        # directly: only where told, unless scouting was asked for.
        "scouting/gossip/enabled": options.scout,
        # Keep trying the endpoints given for as long as the bridge runs.
        "connect/exit_on_failure": False,
        "connect/timeout_ms": -1,
        # Back within a second of the network's return, not the default's four.
        "connect/retry": {"period_init_ms": 250, "period_max_ms": 1000, "period_increase_factor": 2},
    }
    tls = options.tls
    if tls is not None:
        settings["transport/link/tls/root_ca_certificate"] = tls.ca
        if tls.cert is not None:
            settings["transport/link/tls/listen_certificate"] = tls.cert
            settings["transport/link/tls/listen_private_key"] = tls.key
            settings["transport/link/tls/connect_certificate"] = tls.cert
            settings["transport/link/tls/connect_private_key"] = tls.key
    try:
        for key, value in settings.items():
            config.insert_json5(key, json.dumps(value))
    except Exception as error:  # zenoh raises its own ZError
        raise BridgeError(f"Zenoh refused the setting {key}: {error}") from None
    return config


def open_session(options: ZenohOptions) -> Any:
    """An open session, or BridgeError in one line (an endpoint it cannot listen on, a bad TLS file)."""
    config = session_config(options)
    try:
        return _zenoh().open(config)
    except Exception as error:
        raise BridgeError(f"Zenoh could not open a session: {str(error).strip().splitlines()[0]}") from None


class PeerWatch:
    """Looks at a session's peers and says once when there are none, and once when one is back."""

    def __init__(self, session: Any, connect: tuple[str, ...], name: str) -> None:
        self._session = session
        self._connect = connect
        self._name = name
        self._stop = threading.Event()
        self._connected = False
        self.outages = 0
        self._thread = threading.Thread(target=self._run, name=f"creader-zenoh-peers {name}", daemon=True)
        self._thread.start()

    def connected(self) -> bool:
        return self._connected

    def _run(self) -> None:
        waited = 0.0
        reported_unreachable = False
        while not self._stop.wait(PEER_CHECK_SECONDS):
            waited += PEER_CHECK_SECONDS
            try:
                peers = bool(self._session.info.peers_zid() or self._session.info.routers_zid())
            except Exception:  # the session is closing
                return
            if peers and not self._connected:
                (logger.warning if self.outages else logger.info)(
                    "%s: Zenoh peer %s", self._name, "reconnected" if self.outages else "connected")
            elif not peers and self._connected:
                self.outages += 1
                # Without endpoints to connect to, peers come and go as they please.
                (logger.warning if self._connect else logger.info)("%s: Zenoh network down (no peer reachable); retrying, the link keeps running",
                               self._name)
            elif (not peers and self._connect and not reported_unreachable
                  and waited >= FIRST_CONTACT_SECONDS and not self.outages):
                reported_unreachable = True
                logger.warning("%s: cannot reach %s yet; retrying, the link keeps running",
                               self._name, ", ".join(self._connect))
            self._connected = peers

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


class ZenohEngine:
    """A bridge's Zenoh session under ``prefix``."""

    def __init__(self, options: ZenohOptions, prefix: str, name: str) -> None:
        z = _zenoh()
        self._ext = import_engine("zenoh.ext", "Zenoh")
        self._z = z
        self._prefix = prefix
        self._name = name
        self._session = open_session(options)
        self._peers = PeerWatch(self._session, options.connect, name)
        # Sender thread only.
        self._publishers: dict[int, Any] = {}
        self._batch_publisher: Any = None
        self._state_publisher = self._session.declare_publisher(_keys.state_key(prefix))
        self._declared: list[Any] = []
        self._commands: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._command_thread: threading.Thread | None = None
        self._closed = False

    def _advanced_publisher(self, key: str) -> Any:
        z, ext = self._z, self._ext
        return ext.declare_advanced_publisher(
            self._session, key, congestion_control=z.CongestionControl.BLOCK, reliability=z.Reliability.RELIABLE,
            cache=ext.CacheConfig(CACHE_SAMPLES, replies_config=ext.RepliesConfig(
                congestion_control=z.CongestionControl.BLOCK)),
            sample_miss_detection=ext.MissDetectionConfig(heartbeat=None, sporadic_heartbeat=HEARTBEAT_SECONDS),
            publisher_detection=True)

    def serve(self, on_tx: TxHandler, on_command: CommandHandler) -> None:
        def tx(sample: Any) -> None:
            stream_id = _keys.stream_of(str(sample.key_expr))
            if stream_id is None:
                logger.warning("%s: ignored a message on %s: not a stream id", self._name, sample.key_expr)
                return
            on_tx(stream_id, sample.payload.to_bytes())

        self._declared.append(self._session.declare_subscriber(_keys.tx_key(self._prefix, "*"), tx))
        self._declared.append(self._session.declare_queryable(_keys.cmd_key(self._prefix, "*"),
                                                              self._commands.put))
        self._command_thread = threading.Thread(target=self._answer_commands, args=(on_command,),
                                                name=f"creader-zenoh-commands {self._name}", daemon=True)
        self._command_thread.start()

    def _answer_commands(self, on_command: CommandHandler) -> None:
        # One at a time, in the order asked, so the device receives them in that order.
        while (query := self._commands.get()) is not None:
            stream_id = _keys.stream_of(str(query.key_expr))
            if stream_id is None:
                reply: dict[str, object] = {"sent": False, "error": "not a stream id"}
            else:
                payload = query.payload
                reply = on_command(stream_id, payload.to_bytes() if payload is not None else b"")
            try:
                query.reply(query.key_expr, json.dumps(reply).encode())
            except Exception as error:
                logger.warning("%s: could not answer a command on %s: %s", self._name, query.key_expr, error)
            del query  # answered: its final reply goes out when it is released

    def publish_frames(self, frames: list[Frame]) -> tuple[int, Exception | None]:
        publishers = self._publishers
        pack = _attachment.pack_numbers
        index = 0
        try:
            for index, frame in enumerate(frames):
                stream_id = frame.stream_id
                publisher = publishers.get(stream_id)
                if publisher is None:
                    key = _keys.rx_key(self._prefix, stream_id)
                    publisher = publishers[stream_id] = self._advanced_publisher(key)
                # bytes(frame) is its payload, read without a memoryview in between.
                publisher.put(bytes(frame), attachment=pack(stream_id, frame.seq, frame.ts_ns, frame.rx_ns))
        except Exception as error:  # zenoh raises its own ZError
            return index, error
        return len(frames), None

    def publish_batch(self, data: bytes, rx_ns: int) -> None:
        if self._batch_publisher is None:
            self._batch_publisher = self._advanced_publisher(_keys.batch_key(self._prefix))
        self._batch_publisher.put(data, attachment=rx_ns.to_bytes(8, "little", signed=True))

    def publish_state(self, state: bytes) -> None:
        self._state_publisher.put(state)

    def connected(self) -> bool:
        return self._peers.connected()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        for declared in self._declared:
            declared.undeclare()
        self._commands.put(None)
        if self._command_thread is not None:
            self._command_thread.join()
        for publisher in (*self._publishers.values(), self._batch_publisher, self._state_publisher):
            if publisher is not None:
                publisher.undeclare()
        self._peers.stop()
        self._session.close()
