"""``creader recover``: rewrite a recording that was cut off into a whole file."""

from __future__ import annotations

import argparse
import io
import os
import struct
import sys
import typing
from dataclasses import dataclass
from typing import BinaryIO

from .._native import Frame
from .._pcapng import read_pcapng
from .._recording import Input, open_input
from .._record_types import RecordingError
from ._common import CommandError, UsageError
from ._output import counted

if typing.TYPE_CHECKING:
    from mcap.records import McapRecord
    from mcap.writer import Writer


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``recover`` command."""
    parser = subparsers.add_parser(
        "recover", parents=[common], help="rewrite a cut-off recording as a whole file",
        description="Rewrite a recording that did not finish (its recorder killed, the power lost) "
                    "as a whole file that every reader opens, Foxglove and mcap's indexed readers "
                    "included: everything up to where it was cut is kept (an MCAP file to its last "
                    "complete chunk and every whole message of the chunk it was cut in, a pcapng "
                    "file to its last whole block), and the summary says "
                    "how much that is and where the input was cut. The input is read once, so it "
                    "may be a pipe.")
    parser.add_argument("file", metavar="IN", help="the recording to recover (- for standard input)")
    parser.add_argument("-o", "--output", required=True, metavar="OUT", help="the file to write, in the same format")
    parser.add_argument("--force", action="store_true", help="overwrite OUT if it exists")
    parser.set_defaults(run=run)


@dataclass
class Saved:
    """What a recovery kept and where its input stopped."""

    frames: int = 0
    events: int = 0
    others: int = 0  # messages on other programs' channels, kept as they were
    end: int = 0  # bytes of the input read whole
    cut: RecordingError | None = None
    salvaged: int = 0  # messages of those taken from a chunk cut short


def run(args: argparse.Namespace) -> int:
    """Recovers the recording named on the command line; returns the exit status."""
    name: str = args.file
    output: str = args.output
    if output != "-" and name != "-" and os.path.exists(name) and os.path.exists(output) \
            and os.path.samefile(name, output):
        raise UsageError("OUT must be another file than IN")
    if output == "-":
        raise UsageError("OUT must be a file: the index at its end is written by going back into it")
    with open_input(name) as source:
        if source.kind is None:
            raise CommandError(f"{source.name}: not a recording (neither MCAP nor pcapng)")
        try:
            file = typing.cast(BinaryIO, open(output, "wb" if args.force else "xb"))
        except FileExistsError:
            raise CommandError(f"{output}: exists already (--force overwrites it)") from None
        try:
            with file:
                saved = recover_mcap(source, file) if source.kind == "mcap" else recover_pcapng(source, file)
                os.fsync(file.fileno())
        except BaseException:
            os.unlink(output)
            raise
    what = f"{counted(saved.frames, 'frame')} and {counted(saved.events, 'event')}"
    if saved.others:
        what += f" (and {counted(saved.others, 'message')} of other programs)"
    if saved.cut is None:
        print(f"recover: saved {what} to {output}; {source.name} was whole ({saved.end} bytes)", file=sys.stderr)
    else:
        salvaged = f" ({counted(saved.salvaged, 'message')} of them from the chunk cut there)" if saved.salvaged else ""
        print(f"recover: saved {what}{salvaged} to {output}; {source.name} was cut at byte {saved.end}: "
              f"{saved.cut.reason}", file=sys.stderr)
    return 0


def recover_pcapng(source: Input, out: BinaryIO) -> Saved:
    """Copies the whole blocks: a pcapng file is readable up to the end of any of them."""
    saved = Saved()
    copying = _Copying(source, out)
    try:
        for item in read_pcapng(copying, source.name):
            if isinstance(item, Frame):
                saved.frames += 1
            else:
                saved.events += 1
            copying.keep(copying.tell())  # a packet is yielded once its block was read whole
    except RecordingError as error:
        saved.cut = error
    saved.end = saved.cut.offset if saved.cut is not None else copying.tell()
    copying.keep(saved.end)
    return saved


class _Tail:
    """An input that keeps what was read since the last whole record, for a chunk cut off there."""

    def __init__(self, source: Input) -> None:
        self._source = source
        self._read = bytearray()

    def read(self, size: int = -1) -> bytes:
        data = self._source.read(size)
        self._read += data
        return data

    def tell(self) -> int:
        return self._source.tell()

    def forget(self) -> None:
        self._read.clear()

    def rest(self) -> bytes:
        """What was read since the last whole record, and everything after it."""
        return bytes(self._read) + self._source.read()


class _Copying(_Tail):
    """An input whose bytes are copied out once they are known to be whole blocks."""

    def __init__(self, source: Input, out: BinaryIO) -> None:
        super().__init__(source)
        self._out = out
        self._kept = 0

    def keep(self, end: int) -> None:
        """Writes what was read up to byte ``end``, and forgets what was read."""
        self._out.write(self._read[:end - self._kept])
        self._kept = end
        self.forget()


def recover_mcap(source: Input, out: BinaryIO) -> Saved:
    """Writes every record read whole before the cut into a new MCAP file with its indexes and footer.

    Channels and schemas are registered again (their ids may change), and
    messages, metadata and attachments copied as they were, other programs'
    included; chunks are compressed with zstd as a recorder writes them. A
    chunk cut off (the one a killed recorder was writing) gives every
    message whose record its decompressed prefix holds whole.
    """
    from mcap.exceptions import EndOfFile
    from mcap.stream_reader import StreamReader

    from .._mcap import _RECORD_LIMIT

    saved = Saved()
    copy = _McapCopy(source.name, out, saved)
    tail = _Tail(source)
    records = StreamReader(typing.cast(BinaryIO, tail), validate_crcs=True, record_size_limit=_RECORD_LIMIT).records
    try:
        for record in records:
            if not copy.add(record):
                break
            if source.tell() != saved.end:
                saved.end = source.tell()
                tail.forget()
    except EndOfFile:
        saved.cut = RecordingError(source.name, saved.end, "the rest is missing (a recording that did not finish)")
    # The mcap reader raises assorted types on corrupt input (its own
    # errors, struct, zstandard, UnicodeDecodeError, KeyError): the rest is
    # lost all the same, but for what a cut chunk still holds.
    except Exception as error:
        saved.cut = RecordingError(source.name, saved.end, f"the rest is corrupt ({type(error).__name__}: {error})")
    if saved.cut is not None and copy.writer is not None:
        saved.salvaged = _salvage_chunk(tail.rest(), copy)
    if copy.writer is None:
        raise CommandError(f"{source.name}: cut off before its header: nothing to recover")
    copy.writer.finish()  # type: ignore[no-untyped-call]  # the mcap package leaves it unannotated
    return saved


class _McapCopy:
    """Copies records into a new MCAP file, counting what it keeps."""

    def __init__(self, name: str, out: BinaryIO, saved: Saved) -> None:
        self._name = name
        self._out = out
        self._saved = saved
        self.writer: Writer | None = None
        self._schemas: dict[int, int] = {0: 0}  # id in the input: id in the output
        self._channels: dict[int, int] = {}
        self._kinds: dict[int, str] = {}  # output channel id: "frames", "events" or "others"

    def count(self) -> int:
        """Messages copied so far."""
        return self._saved.frames + self._saved.events + self._saved.others

    def add(self, record: McapRecord) -> bool:
        """Copies one record; False once the data ends (the summary after it repeats what was read)."""
        from mcap.records import Attachment, Channel, DataEnd, Header, Message, Metadata, Schema
        from mcap.writer import CompressionType, IndexType
        from mcap.writer import Writer as McapWriter

        from .._mcap import CHUNK_BYTES, EVENTS_TOPIC, FRAME_ENCODING, STREAM_TOPIC_PREFIX

        writer = self.writer
        if isinstance(record, Header):
            if writer is None:
                self.writer = McapWriter(self._out, chunk_size=CHUNK_BYTES, compression=CompressionType.ZSTD,
                                         index_types=IndexType.CHUNK | IndexType.ATTACHMENT | IndexType.METADATA)
                self.writer.start(profile=record.profile, library=record.library)
        elif writer is None:
            raise RecordingError(self._name, 0, "corrupt (no header)")
        elif isinstance(record, DataEnd):
            return False
        elif isinstance(record, Schema) and record.id not in self._schemas:
            self._schemas[record.id] = writer.register_schema(record.name, record.encoding, record.data)
        elif isinstance(record, Channel) and record.id not in self._channels:
            channel = writer.register_channel(record.topic, record.message_encoding,
                                              self._schemas.get(record.schema_id, 0), dict(record.metadata))
            self._channels[record.id] = channel
            ours = record.topic.startswith(STREAM_TOPIC_PREFIX) and record.message_encoding == FRAME_ENCODING
            self._kinds[channel] = "events" if record.topic == EVENTS_TOPIC else "frames" if ours else "others"
        elif isinstance(record, Message) and record.channel_id in self._channels:
            channel = self._channels[record.channel_id]
            writer.add_message(channel, record.log_time, record.data, record.publish_time, record.sequence)
            kind = self._kinds[channel]
            self._saved.frames += kind == "frames"
            self._saved.events += kind == "events"
            self._saved.others += kind == "others"
        elif isinstance(record, Metadata):
            writer.add_metadata(record.name, dict(record.metadata))
        elif isinstance(record, Attachment):
            writer.add_attachment(record.create_time, record.log_time, record.name, record.media_type, record.data)
        return True


# A Chunk record up to its records: opcode, length, start and end times,
# uncompressed size and CRC; then the compression's name and the records' length.
_CHUNK_HEAD = struct.Struct("<BQQQQI")
_CHUNK_OPCODE = 0x06


def _salvage_chunk(data: bytes, copy: _McapCopy) -> int:
    """Copies the messages of a chunk cut short whose records are whole; how many there were.

    Only a chunk that the input ends within is taken apart: a whole chunk
    that could not be read is corrupt, and none of it is kept.

    A zstd (or lz4) stream cut short still gives what it held before the
    cut. The records' CRC covers the whole chunk, so what is taken from a
    part of it cannot be checked by it.
    """
    from mcap.stream_reader import StreamReader

    from .._mcap import _RECORD_LIMIT

    if len(data) < _CHUNK_HEAD.size + 4 or data[0] != _CHUNK_OPCODE:
        return 0
    _, length, _, _, uncompressed_size, _ = _CHUNK_HEAD.unpack_from(data)
    if len(data) >= 9 + length:  # whole, yet unreadable: corrupt, not cut, and its CRC has said so
        return 0
    at = _CHUNK_HEAD.size
    [name_length] = struct.unpack_from("<I", data, at)
    at += 4
    compression = data[at:at + name_length]
    at += name_length
    if at + 8 > len(data):
        return 0
    [stored_length] = struct.unpack_from("<Q", data, at)
    at += 8
    records = _decompressed_prefix(compression, data[at:at + stored_length], min(uncompressed_size, _RECORD_LIMIT))
    before = copy.count()
    try:
        # The stream reader yields a record only once it has read it to its length.
        for record in StreamReader(io.BytesIO(records), skip_magic=True, record_size_limit=_RECORD_LIMIT).records:
            copy.add(record)
    # EndOfFile at the records' end or within the record they end in; any
    # other error (mcap's, struct's) at a record that is corrupt: nothing
    # after it is trusted.
    except Exception:
        pass
    return copy.count() - before


def _decompressed_prefix(compression: bytes, stored: bytes, limit: int) -> bytes:
    """As much of a chunk's records as its stored bytes give, at most ``limit`` bytes."""
    if compression == b"":
        return stored[:limit]
    if compression == b"lz4":
        import lz4.frame  # type: ignore[import-untyped]  # lz4 ships no annotations

        try:
            return bytes(lz4.frame.LZ4FrameDecompressor().decompress(stored, max_length=limit))
        except RuntimeError:  # corrupt from the start
            return b""
    if compression != b"zstd":
        return b""
    import zstandard

    reader = zstandard.ZstdDecompressor().stream_reader(io.BytesIO(stored))
    records = bytearray()
    try:
        while len(records) < limit:
            more = reader.read(limit - len(records))
            if not more:
                break
            records += more
    except Exception:  # the stored bytes end or turn corrupt: what came before stands
        pass
    return bytes(records)
