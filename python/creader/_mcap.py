"""Recordings as MCAP, the robotics log format Foxglove and the ``mcap`` tool open.

Written natively (``Recorder``) in zstd-compressed chunks, so that a file
cut off by a crash is readable up to its last complete chunk:

- one channel per stream id, topic ``/creader/stream/<id>``, message
  encoding ``creader-payload`` (no schema: the data is the payload's bytes,
  as the sender gave them), the stream id also in the channel's metadata
  (``stream_id``);
- per frame one message: log time ``rx_ns``, sequence ``seq``, publish time
  ``ts_ns``. A negative ``ts_ns`` is stored as its 64-bit two's complement
  (``ts_ns + 2**64``), since MCAP times are unsigned; reading takes a
  publish time of 2**63 or more back to the negative value, so every
  ``ts_ns`` comes back exactly;
- link events on the channel ``/creader/events`` (message encoding ``json``):
  log time when seen, the data ``{"kind", "count", "detail", "data_hex"}``.

Chunk indexes, statistics and CRC-32s are written, Message Index records
only when asked for (``Recorder(message_indexes=True)``); a channel's record
comes before the first chunk that uses it.
"""

from __future__ import annotations

import json
import logging
import typing
from collections.abc import Iterator
from typing import BinaryIO

from mcap.exceptions import EndOfFile, InvalidMagic
from mcap.records import Channel, Message
from mcap.stream_reader import StreamReader

from ._native import Frame
from ._record_types import Event, Readable, RecordingError

logger = logging.getLogger(__name__)

FRAME_ENCODING = "creader-payload"
EVENTS_TOPIC = "/creader/events"
EVENTS_ENCODING = "json"
STREAM_TOPIC_PREFIX = "/creader/stream/"

# A chunk is finished once this much has gone into it (or, see Recorder,
# once it has waited long enough): what a crash can lose at most.
CHUNK_BYTES = 1 << 20
# The longest record read: a chunk of CHUNK_BYTES plus one frame of at most
# 1 MiB, with room to spare; a longer one is corruption.
_RECORD_LIMIT = 64 << 20

_TIME_MODULUS = 2**64


def _signed(publish_time: int) -> int:
    return publish_time - _TIME_MODULUS if publish_time >= 2**63 else publish_time


def read_mcap(file: Readable, name: str) -> Iterator[Frame | Event]:
    """Frames and events of an MCAP recording, in file order.

    Channels that are not a creader recording's (another program's, in a
    file shared with it) are skipped, and said so once in a warning when
    the file has been read. Raises RecordingError naming the file and the
    offset after the last complete record when the file is cut off or
    corrupt.
    """
    reader = StreamReader(typing.cast(BinaryIO, file), validate_crcs=True, record_size_limit=_RECORD_LIMIT)
    streams: dict[int, int | None] = {}  # channel id: its stream id; None for the events
    foreign: dict[int, str] = {}  # channel id: its topic, for channels skipped
    skipped = 0
    offset = 0
    try:
        for record in reader.records:
            if isinstance(record, Channel):
                if _is_ours(record):
                    streams[record.id] = _stream_of(record)
                else:
                    foreign[record.id] = record.topic
            elif isinstance(record, Message):
                if record.channel_id in streams:
                    stream_id = streams[record.channel_id]
                    if stream_id is None:
                        yield Event.from_json(json.loads(record.data), record.log_time)
                    else:
                        yield Frame(stream_id, record.sequence, _signed(record.publish_time), record.data,
                                    rx_ns=record.log_time)
                elif record.channel_id in foreign:
                    skipped += 1
                else:
                    raise RecordingError(name, offset, f"a message on channel {record.channel_id}, never described")
            offset = file.tell()
    except RecordingError:
        raise
    except EndOfFile:
        raise RecordingError(name, offset, "cut off after its last complete chunk "
                                           "(a recording that did not finish)") from None
    except InvalidMagic:
        raise RecordingError(name, offset, "not an MCAP file") from None
    # The mcap reader raises assorted types on corrupt input (its own
    # errors, struct, zstandard, lz4, UnicodeDecodeError, KeyError).
    except Exception as error:
        raise RecordingError(name, offset, f"corrupt ({type(error).__name__}: {error})") from None
    finally:
        if foreign:
            topics = ", ".join(sorted(set(foreign.values())))
            logger.warning("%s: skipped %d messages on %d channels another program wrote (%s)",
                           name, skipped, len(foreign), topics)


def _is_ours(channel: Channel) -> bool:
    if channel.topic == EVENTS_TOPIC:
        return channel.message_encoding == EVENTS_ENCODING
    stream_id = channel.metadata.get("stream_id", "")
    return (channel.message_encoding == FRAME_ENCODING and channel.topic.startswith(STREAM_TOPIC_PREFIX)
            and stream_id.isdigit() and int(stream_id) < 2**32)


def _stream_of(channel: Channel) -> int | None:
    """The stream id one of our channels carries; None for the events channel."""
    return None if channel.topic == EVENTS_TOPIC else int(channel.metadata["stream_id"])
