"""The key layout both engines share, and what a prefix may hold."""

from __future__ import annotations

import os
import re
import socket

# Characters every engine takes literally in a key: no Zenoh wildcards or
# selector syntax (* $ ? # @) and no MQTT wildcards (+ #).
_SEGMENT = re.compile(r"[A-Za-z0-9_.\-]+")
_UNSAFE = re.compile(r"[^A-Za-z0-9_.\-]+")

BATCH = "batch"


def check_prefix(prefix: str) -> str:
    """``prefix`` when it is segments of letters, digits, ``_ . -`` joined by ``/``; ``ValueError`` otherwise."""
    if not isinstance(prefix, str):
        raise TypeError(f"prefix must be a str, not {type(prefix).__name__}")
    if not prefix or not all(_SEGMENT.fullmatch(part) for part in prefix.split("/")):
        raise ValueError(f"malformed prefix {prefix!r}: use segments of letters, digits, '_', '.' or '-' "
                         "joined by '/', without wildcards or empty segments")
    return prefix


def sanitise(text: str) -> str:
    """``text`` as one key segment: every run of other characters becomes ``_``."""
    return _UNSAFE.sub("_", text).strip("_") or "_"


def default_prefix(path: str) -> str:
    """``creader/{hostname}/{device}``, each part made a valid segment."""
    return f"creader/{sanitise(socket.gethostname())}/{sanitise(os.path.basename(path.rstrip('/')) or path)}"


def rx_key(prefix: str, stream_id: int | str) -> str:
    """Where the frames the link receives on ``stream_id`` are published."""
    return f"{prefix}/rx/{stream_id}"


def tx_key(prefix: str, stream_id: int | str) -> str:
    """Where a message becomes a frame sent on ``stream_id``."""
    return f"{prefix}/tx/{stream_id}"


def cmd_key(prefix: str, stream_id: int | str) -> str:
    """Where an acknowledged command for ``stream_id`` is asked."""
    return f"{prefix}/cmd/{stream_id}"


def state_key(prefix: str) -> str:
    """Where the link's state and counters are published as JSON."""
    return f"{prefix}/state"


def batch_key(prefix: str) -> str:
    """Where batched line bytes are published (``--batch``)."""
    return f"{prefix}/{BATCH}"


def stream_of(key: str) -> int | None:
    """The stream id that ends ``key`` (``.../tx/7``); None when it is not a stream id."""
    last = key.rsplit("/", 1)[-1]
    if not last.isdigit() or len(last) > 10:
        return None
    value = int(last)
    return value if value <= 0xFFFFFFFF else None
