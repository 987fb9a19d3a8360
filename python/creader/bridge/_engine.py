"""What the bridge asks of an engine, and how each engine is configured."""

from __future__ import annotations

import importlib
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from types import ModuleType
from typing import Protocol

from .._native import Frame

# Called with (stream_id, payload) for a message on tx.
TxHandler = Callable[[int, bytes], None]
# Called with (stream_id, payload) for a command; returns the reply (a JSON object).
CommandHandler = Callable[[int, bytes], dict[str, object]]


class BridgeError(RuntimeError):
    """An engine could not start, or was refused: the message is one line for the user."""


class EngineMissing(BridgeError):
    """The engine's package is not installed."""


@dataclass(frozen=True)
class Tls:
    """Files for TLS: the CA that signs the other side, and this side's certificate and key (optional)."""

    ca: str
    cert: str | None = None
    key: str | None = None

    def __post_init__(self) -> None:
        if (self.cert is None) != (self.key is None):
            raise ValueError("a TLS certificate needs its key, and a key its certificate")
        for name in (self.ca, self.cert, self.key):
            if name is not None and not os.path.isfile(name):
                raise ValueError(f"{name}: no such file")


ENDPOINT_PROTOCOLS = ("tcp", "udp", "tls", "quic", "unixsock-stream", "ws")


def check_endpoint(endpoint: str) -> str:
    """``endpoint`` when it reads ``PROTOCOL/ADDRESS`` (``tcp/127.0.0.1:7447``); ``ValueError`` otherwise."""
    protocol, _, address = endpoint.partition("/")
    if protocol not in ENDPOINT_PROTOCOLS or not address or any(c.isspace() for c in endpoint):
        raise ValueError(f"malformed Zenoh endpoint {endpoint!r}: expected PROTOCOL/ADDRESS such as "
                         f"tcp/192.168.1.5:7447 ({', '.join(ENDPOINT_PROTOCOLS)})")
    if protocol in ("tcp", "udp", "tls", "quic", "ws"):
        host, colon, port = address.rpartition(":")
        if not colon or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
            raise ValueError(f"malformed Zenoh endpoint {endpoint!r}: {protocol} needs HOST:PORT")
    return endpoint


@dataclass(frozen=True)
class ZenohOptions:
    """A Zenoh peer: where it connects and listens (nowhere unless told), scouting, TLS.

    With no ``listen`` endpoint the peer accepts no connection; multicast
    scouting finds other peers on the LAN only when ``scout`` is True.
    """

    connect: tuple[str, ...] = ()
    listen: tuple[str, ...] = ()
    scout: bool = False
    tls: Tls | None = None

    def __post_init__(self) -> None:
        for endpoint in (*self.connect, *self.listen):
            check_endpoint(endpoint)


@dataclass(frozen=True)
class MqttOptions:
    """An MQTT 5 broker: where it is, who logs in, TLS, and how many messages may be in flight."""

    host: str
    port: int | None = None
    username: str | None = None
    password: str | None = field(default=None, repr=False)  # never shown
    tls: Tls | None = None
    max_inflight: int = 100
    client_id: str = ""

    def __post_init__(self) -> None:
        if not self.host or any(c.isspace() or c in "/#+" for c in self.host):
            raise ValueError(f"malformed MQTT host {self.host!r}")
        if self.port is not None and not 0 < self.port <= 65535:
            raise ValueError(f"MQTT port must be from 1 to 65535, not {self.port}")
        if self.max_inflight < 1:
            raise ValueError(f"max_inflight must be at least 1, not {self.max_inflight}")

    @property
    def effective_port(self) -> int:
        return self.port if self.port is not None else 8883 if self.tls is not None else 1883


class Engine(Protocol):
    """One connection to a distributed engine, used by one bridge."""

    def serve(self, on_tx: TxHandler, on_command: CommandHandler) -> None:
        """Starts taking messages on tx and commands on cmd."""
        ...

    def publish_frames(self, frames: list[Frame]) -> tuple[int, Exception | None]:
        """Publishes each frame on rx, in order; may block while the network is slow.

        Returns how many went out and, when the engine failed part-way, why.
        """
        ...

    def publish_batch(self, data: bytes, rx_ns: int) -> None:
        """Publishes many frames' line bytes as one message."""
        ...

    def publish_state(self, state: bytes) -> None:
        """Publishes the state JSON."""
        ...

    def connected(self) -> bool:
        """True while the engine reaches the network (a peer, the broker)."""
        ...

    def close(self) -> None:
        """Undeclares everything and closes the session; safe twice."""
        ...


def import_engine(module: str, name: str) -> ModuleType:
    """Imports an engine's package where first used; EngineMissing says how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise EngineMissing(f"the {name} engine is not installed: pip install 'zentha-creader[bridge]'") from None
