"""Reading recordings back: other writers' files, several files as one, inputs read once, recovery."""

import json
import logging
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import threading

import pytest
from mcap.reader import make_reader
from mcap.writer import CompressionType, Writer

import creader

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement
T0 = 1_700_000_000_000_000_000


def frame(stream_id, seq, rx_offset_ns, payload=b"x"):
    return creader.Frame(stream_id, seq, -seq, payload, rx_ns=T0 + rx_offset_ns)


def same(a, b):
    """Alike in every field, rx_ns included (== leaves rx_ns out)."""
    return type(a) is type(b) and a == b and a.rx_ns == b.rx_ns


def record(path, items):
    with creader.Recorder(path) as recorder:
        for item in items:
            if isinstance(item, creader.Frame):
                recorder.write(item)
            else:
                recorder.event(item.kind, item.detail, item.count, item.data, rx_ns=item.rx_ns)
    return path


def run_command(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "creader", *map(str, args)], input=stdin, capture_output=True,
                          timeout=GENEROUS)


# pcapng by hand, from the format's published layout: a section header, one
# interface (DLT_USER0) with or without if_tsresol, one enhanced packet.
def block(order, block_type, body):
    return struct.pack(order + "II", block_type, 12 + len(body)) + body + struct.pack(order + "I", 12 + len(body))


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def pcapng(order, tsresol, ticks, packet):
    section = block(order, 0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1))
    options = b"" if tsresol is None else struct.pack(order + "HH", 9, 1) + padded(bytes([tsresol])) + bytes(4)
    interface = block(order, 1, struct.pack(order + "HHI", 147, 0, 0) + options)
    packet_body = struct.pack(order + "IIIII", 0, ticks >> 32, ticks & 0xFFFFFFFF, len(packet), len(packet))
    return section + interface + block(order, 6, packet_body + padded(packet))


LINE = creader.encode(3, 9, 42, b"hi there")


# (byte order, if_tsresol, ticks, rx_ns): tsresol is 10**-n seconds, or 2**-n with the top bit set;
# without the option a tick is a microsecond.
RESOLUTIONS = [
    ("<", None, 1_700_000_000_123_456, 1_700_000_000_123_456_000),
    (">", None, 1_700_000_000_123_456, 1_700_000_000_123_456_000),
    ("<", 3, 1_700_000_000_123, 1_700_000_000_123_000_000),
    ("<", 6, 1_700_000_000_123_456, 1_700_000_000_123_456_000),
    (">", 9, 1_700_000_000_123_456_789, 1_700_000_000_123_456_789),
    ("<", 0x80 | 10, 3 * 1024 + 512, 3_500_000_000),
    ("<", 0x80 | 30, 1 << 30, 1_000_000_000),
]


@pytest.mark.parametrize("order, tsresol, ticks, rx_ns", RESOLUTIONS)
def test_pcapng_times_follow_the_interface_resolution(tmp_path, order, tsresol, ticks, rx_ns):
    path = tmp_path / "other.pcapng"
    path.write_bytes(pcapng(order, tsresol, ticks, LINE))
    [got] = creader.read_recording(path)
    assert same(got, creader.Frame(3, 9, 42, b"hi there", rx_ns=rx_ns))


def test_a_pcapng_written_by_text2pcap_in_microseconds_reads_at_its_time(tmp_path):
    if shutil.which("text2pcap") is None or shutil.which("tshark") is None:
        pytest.skip("needs text2pcap and tshark (Wireshark's tools)")
    dump = tmp_path / "dump.txt"
    dump.write_text("2023-11-14 22:13:20.123456 000000 " + " ".join(f"{b:02x}" for b in LINE) + "\n")
    path = tmp_path / "text2pcap.pcapng"
    subprocess.run(["text2pcap", "-q", "-l", "147", "-t", "%Y-%m-%d %H:%M:%S.%f", str(dump), str(path)],
                   check=True, env={**os.environ, "TZ": "UTC"}, timeout=GENEROUS, capture_output=True)
    epoch = subprocess.run(["tshark", "-r", str(path), "-T", "fields", "-e", "frame.time_epoch"], check=True,
                           capture_output=True, text=True, timeout=GENEROUS).stdout.split()
    [got] = creader.read_recording(path)
    assert got.rx_ns == 1_700_000_000_123_456_000 == round(float(epoch[0]) * 1e6) * 1000
    assert (got.stream_id, got.seq, got.ts_ns, bytes(got)) == (3, 9, 42, b"hi there")


def test_a_split_recording_reads_as_one_by_the_name_it_was_made_with(tmp_path):
    # Random payloads, so that the parts' size on disk (compressed) passes the split size.
    frames = [frame(i % 2, i, i * 1_000, random.Random(i).randbytes(200)) for i in range(300)]
    with creader.Recorder(tmp_path / "run.mcap", split_size=8_000) as recorder:
        recorder.write_all(frames)
    assert len(recorder.paths) > 2
    back = list(creader.read_recording(tmp_path / "run.mcap"))
    assert len(back) == len(frames) and all(map(same, back, frames))
    # The parts named one by one, in order, read the same.
    assert all(map(same, creader.read_recording(recorder.paths), frames))


def test_parts_of_many_numbers_are_ordered_by_number(tmp_path):
    for number in (0, 1, 10, 99_999, 100_000):
        record(tmp_path / f"run-{number:05d}.pcapng", [frame(1, number, number)])
    assert [f.seq for f in creader.read_recording(tmp_path / "run.pcapng")] == [0, 1, 10, 99_999, 100_000]


def event(kind, at, **fields):
    return creader.Event(kind, T0 + at, **fields)


def test_a_part_restating_the_links_state_adds_no_event_when_read_as_one(tmp_path):
    parts = [
        [event("up", 0, detail="opened"), frame(1, 0, 1)],
        # Each later part begins with the state the link is in, to be understood alone.
        [event("up", 2, detail="opened"), frame(1, 1, 3), event("down", 4, detail="unplugged")],
        [event("down", 5, detail="unplugged"), event("up", 6, detail="opened"), frame(1, 2, 7)],
        [event("up", 8), event("reopen", 9), frame(1, 3, 10)],
    ]
    paths = [record(tmp_path / f"p{i}.mcap", items) for i, items in enumerate(parts)]
    alone = list(creader.read_recording(paths[1], events=True))
    assert alone[0] == parts[1][0], "read alone, a part keeps its opening state"
    got = list(creader.read_recording(paths, events=True))
    expected = [parts[0][0], parts[0][1], parts[1][1], parts[1][2], parts[2][1], parts[2][2], parts[3][1],
                parts[3][2]]
    assert len(got) == len(expected)
    assert all(same(a, b) if isinstance(b, creader.Frame) else a == b for a, b in zip(got, expected))


def foreign_mcap(path):
    """An MCAP file of another program's camera channel (with a schema) around creader's frames."""
    with open(path, "wb") as file:
        writer = Writer(file, compression=CompressionType.ZSTD)
        writer.start(profile="ros2", library="someone else")
        schema = writer.register_schema("sensor_msgs/Image", "ros2msg", b"uint8[] data")
        camera = writer.register_channel("/camera", "cdr", schema)
        ours = writer.register_channel("/creader/stream/5", "creader-payload", 0, {"stream_id": "5"})
        events = writer.register_channel("/creader/events", "json", 0)
        writer.add_message(camera, log_time=T0, data=b"image 0", publish_time=T0)
        writer.add_message(ours, log_time=T0 + 1, data=b"payload", publish_time=7, sequence=3)
        writer.add_message(events, log_time=T0 + 2, publish_time=T0 + 2,
                           data=json.dumps({"kind": "dropped", "count": 4, "detail": "", "data_hex": ""}).encode())
        writer.add_message(camera, log_time=T0 + 3, data=b"image 1", publish_time=T0 + 3)
        writer.finish()
    return path


def test_other_programs_channels_are_skipped_with_one_warning(tmp_path, caplog):
    path = foreign_mcap(tmp_path / "shared.mcap")
    with caplog.at_level(logging.WARNING, logger="creader"):
        got = list(creader.read_recording(path, events=True))
    assert len(got) == 2
    assert same(got[0], creader.Frame(5, 3, 7, b"payload", rx_ns=T0 + 1))
    assert got[1] == creader.Event("dropped", T0 + 2, count=4)
    [note] = [r.getMessage() for r in caplog.records if r.name.startswith("creader")]
    assert str(path) in note and "2 messages on 1 channel" in note and "/camera" in note


RECORDED = [event("up", 0, detail="opened"), frame(1, 0, 1_000), frame(4, 1, 500_000_000),
            event("decode_errors", 600_000_000, count=2, data=b"\x05ab"), frame(1, 2, 1_200_000_000),
            event("dropped", 1_300_000_000, count=7), frame(4, 3, 2_500_000_000)]


def shown(stdout):
    """(kind or stream, seq or count) of each JSON line decode printed."""
    rows = [json.loads(line) for line in stdout.splitlines()]
    return [(row["event"], row["count"]) if "event" in row else (row["stream_id"], row["seq"]) for row in rows]


@pytest.mark.parametrize("options, rows, dropped", [
    ([], [(1, 0), (4, 1), (1, 2), (4, 3)], 7),
    (["--events"], [("up", 0), (1, 0), (4, 1), ("decode_errors", 2), (1, 2), ("dropped", 7), (4, 3)], 7),
    (["--streams", "4"], [(4, 1), (4, 3)], 7),
    (["--events", "--streams", "4", "--start", "0.4", "--end", "1.25"], [(4, 1), ("decode_errors", 2)], 0),
    (["--start", "1.0"], [(1, 2), (4, 3)], 7),
])
def test_decode_shows_events_and_keeps_streams_and_time(tmp_path, options, rows, dropped):
    path = record(tmp_path / "run.mcap", RECORDED)
    result = run_command("decode", "--json", path, *options)
    assert result.returncode == 0, result.stderr
    assert shown(result.stdout.decode()) == rows
    assert f"the link dropped {dropped} received and 0 to send" in result.stderr.decode()


def test_decode_text_lines_show_events(tmp_path):
    path = record(tmp_path / "run.mcap", RECORDED[:4])
    result = run_command("decode", "--events", path)
    lines = result.stdout.decode().splitlines()
    assert lines[0] == f"rx_ns={T0} event=up detail='opened'"
    assert lines[3] == f"rx_ns={T0 + 600_000_000} event=decode_errors count=2 data=056162"


@pytest.mark.parametrize("suffix", [".mcap", ".pcapng"])
@pytest.mark.parametrize("how", ["stdin", "/dev/stdin", "fifo"])
def test_a_recording_through_a_pipe_is_read_whole(tmp_path, suffix, how):
    data = record(tmp_path / f"run{suffix}", RECORDED).read_bytes()
    expected = run_command("decode", "--json", "--events", tmp_path / f"run{suffix}")
    if how == "fifo":
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)

        def feed():
            with open(fifo, "wb") as pipe:
                for at in range(0, len(data), 7):  # a few bytes at a time, as a slow writer hands them over
                    pipe.write(data[at:at + 7])
                    pipe.flush()

        feeder = threading.Thread(target=feed)
        feeder.start()
        result = run_command("decode", "--json", "--events", fifo)
        feeder.join(GENEROUS)
    else:
        result = run_command("decode", "--json", "--events", "-" if how == "stdin" else how, stdin=data)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected.stdout and shown(result.stdout.decode())[0] == ("up", 0)


def test_decode_of_a_capture_through_a_fifo_loses_no_start(tmp_path):
    capture = b"".join(creader.encode(1, seq, 0, b"abc") for seq in range(50))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as pipe:
            pipe.write(capture)

    feeder = threading.Thread(target=feed)
    feeder.start()
    result = run_command("decode", "--json", fifo)
    feeder.join(GENEROUS)
    assert [seq for _, seq in shown(result.stdout.decode())] == list(range(50))


def cut_copies(data):
    """The file cut at points through its last third: where a killed recorder leaves it."""
    return [data[:at] for at in range(len(data) * 2 // 3, len(data) - 1, max(1, len(data) // 7))]


@pytest.mark.parametrize("suffix", [".mcap", ".pcapng"])
def test_recover_rewrites_a_cut_recording_whole(tmp_path, suffix):
    frames = [frame(i % 3, i, i * 1_000, i.to_bytes(4, "little") * 100) for i in range(6_000)]
    whole = record(tmp_path / f"whole{suffix}", [event("up", 0)] + frames).read_bytes()
    for number, data in enumerate(cut_copies(whole)):
        cut = tmp_path / f"cut{number}{suffix}"
        cut.write_bytes(data)
        readable = []
        with pytest.raises(creader.RecordingError) as where:
            readable.extend(creader.read_recording(cut, events=True))
        out = tmp_path / f"out{number}{suffix}"
        result = run_command("recover", cut, "-o", out)
        assert result.returncode == 0, result.stderr
        back = list(creader.read_recording(out, events=True))
        # Everything up to the cut's last whole record; an MCAP's cut chunk may give more.
        assert len(back) >= len(readable) > 1 and (len(back) == len(readable) or suffix == ".mcap")
        assert all(same(a, b) if isinstance(b, creader.Frame) else a == b for a, b in zip(back, readable))
        assert all(same(a, b) for a, b in zip(back[1:], frames))
        message = result.stderr.decode()
        assert f"saved {len(back) - 1} frames and 1 event" in message
        assert f"{cut} was cut at byte {where.value.offset}:" in message
        if suffix == ".mcap":  # the seeking reader needs the summary at the end
            with open(out, "rb") as file:
                reader = make_reader(file)
                assert reader.get_summary().statistics.message_count == len(back)
                assert sum(1 for _ in reader.iter_messages()) == len(back)
        else:
            assert out.read_bytes() == data[:where.value.offset]


def test_recover_takes_every_whole_message_of_a_chunk_cut_short(tmp_path):
    rng = random.Random(11)  # incompressible: the cut's place in a chunk is that far into its messages
    frames = [frame(1, i, i * 1_000, rng.randbytes(200)) for i in range(12_000)]
    whole = record(tmp_path / "whole.mcap", frames)
    with open(whole, "rb") as file:
        summary = make_reader(file).get_summary()
    chunks = sorted(summary.chunk_indexes, key=lambda index: index.chunk_start_offset)
    assert len(chunks) >= 3
    chunk = chunks[1]
    data = whole.read_bytes()
    with open(whole, "rb") as file:
        in_chunk = [m.sequence for _, _, m in make_reader(file).iter_messages(
            starting_at=chunk.message_start_time, ending_at=chunk.message_end_time)]
    before, in_chunk = in_chunk[0], len(in_chunk)
    got_before = before
    for sixteenth in range(1, 17):
        cut_at = chunk.chunk_start_offset + chunk.chunk_length * sixteenth // 16 - (sixteenth == 16)
        cut = tmp_path / f"cut{sixteenth}.mcap"
        cut.write_bytes(data[:cut_at])
        out = tmp_path / f"out{sixteenth}.mcap"
        result = run_command("recover", cut, "-o", out)
        assert result.returncode == 0, result.stderr
        with open(out, "rb") as file:  # the whole output, its CRCs checked, by the seeking reader
            seqs = [m.sequence for _, _, m in make_reader(file, validate_crcs=True).iter_messages()]
        assert seqs == list(range(len(seqs)))
        # At most the last zstd block (128 KiB of records) and a record are lost of what was written.
        assert before + in_chunk * (sixteenth / 16 - 0.15) <= len(seqs) <= before + in_chunk
        assert len(seqs) >= got_before
        got_before = len(seqs)
        assert all(same(a, b) for a, b in zip(creader.read_recording(out), frames))
        if len(seqs) > before:
            assert f"({len(seqs) - before} messages of them from the chunk cut there)" in result.stderr.decode()
    assert got_before > before + in_chunk * 0.8


def test_recover_keeps_nothing_of_a_whole_chunk_that_is_corrupt(tmp_path):
    rng = random.Random(17)  # incompressible: a flipped bit lands in a payload as it is
    frames = [frame(1, i, i * 1_000, rng.randbytes(200)) for i in range(12_000)]
    whole = record(tmp_path / "whole.mcap", frames)
    with open(whole, "rb") as file:
        chunks = sorted(make_reader(file).get_summary().chunk_indexes, key=lambda index: index.chunk_start_offset)
    before = chunks[1].message_start_time - frames[0].rx_ns  # rx_ns: 1,000 ns apart
    data = bytearray(whole.read_bytes())
    for at in range(5):  # bits flipped through the second chunk's data, its CRC left as it was
        data[chunks[1].chunk_start_offset + chunks[1].chunk_length * (at + 1) // 7] ^= 1 << at
    damaged = tmp_path / "damaged.mcap"
    damaged.write_bytes(data)
    out = tmp_path / "out.mcap"
    result = run_command("recover", damaged, "-o", out)
    assert result.returncode == 0 and "the rest is corrupt" in result.stderr.decode(), result.stderr
    back = list(creader.read_recording(out))
    assert len(back) * 1_000 == before and all(same(a, b) for a, b in zip(back, frames))


@pytest.mark.parametrize("compression", [CompressionType.LZ4, CompressionType.NONE])
def test_recover_takes_the_whole_messages_of_another_writers_cut_chunk(tmp_path, compression):
    path = tmp_path / "theirs.mcap"
    rng = random.Random(13)
    payloads = [rng.randbytes(300) for _ in range(3_000)]
    with open(path, "wb") as file:  # the mcap package's own writer, chunks of about 300 KB
        writer = Writer(file, chunk_size=300_000, compression=compression)
        writer.start()
        channel = writer.register_channel("/creader/stream/4", "creader-payload", 0, {"stream_id": "4"})
        for seq, payload in enumerate(payloads):
            writer.add_message(channel, T0 + seq, payload, seq, seq)
        writer.finish()
    with open(path, "rb") as file:
        chunk = sorted(make_reader(file).get_summary().chunk_indexes, key=lambda index: index.chunk_start_offset)[1]
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(path.read_bytes()[:chunk.chunk_start_offset + chunk.chunk_length * 3 // 4])
    out = tmp_path / "out.mcap"
    assert run_command("recover", cut, "-o", out).returncode == 0
    with open(out, "rb") as file:
        messages = [m for _, _, m in make_reader(file, validate_crcs=True).iter_messages()]
    whole_chunks = chunk.message_start_time - T0  # the messages before the cut chunk
    per_chunk = chunk.message_end_time - chunk.message_start_time + 1
    assert whole_chunks + per_chunk // 2 < len(messages) < whole_chunks + per_chunk
    assert [(m.sequence, m.data) for m in messages] == list(enumerate(payloads))[:len(messages)]


def test_recover_keeps_other_programs_messages_and_a_whole_file_says_so(tmp_path):
    path = foreign_mcap(tmp_path / "shared.mcap")
    out = tmp_path / "out.mcap"
    result = run_command("recover", path, "-o", out)
    assert result.returncode == 0, result.stderr
    assert "saved 1 frame and 1 event (and 2 messages of other programs)" in result.stderr.decode()
    assert "was whole" in result.stderr.decode()
    with open(out, "rb") as file:
        topics = [channel.topic for _, channel, _ in make_reader(file).iter_messages()]
    assert topics == ["/camera", "/creader/stream/5", "/creader/events", "/camera"]


@pytest.mark.parametrize("setup, message", [
    ("exists", "exists already (--force overwrites it)"),
    ("not a recording", "not a recording"),
    ("missing", "No such file or directory"),
])
def test_recover_failures_are_one_line(tmp_path, setup, message):
    source = record(tmp_path / "in.mcap", RECORDED)
    out = tmp_path / "out.mcap"
    if setup == "exists":
        out.write_bytes(b"keep me")
    elif setup == "not a recording":
        source.write_bytes(b"hello")
    else:
        source.unlink()
    result = run_command("recover", source, "-o", out)
    err = result.stderr.decode()
    assert result.returncode == 1 and err.count("\n") == 1 and message in err, err
    assert not out.exists() or out.read_bytes() == b"keep me"


def test_recover_of_a_recorder_killed_mid_write(tmp_path):
    path = tmp_path / "killed.mcap"
    writer = subprocess.Popen([sys.executable, "-c", """
import sys, creader
with creader.Recorder(sys.argv[1]) as recorder:
    for i in range(10**9):
        recorder.write(creader.Frame(i % 4, i, i, bytes(64), rx_ns=i))
        if i == 30_000:
            print("ready", flush=True)
""", str(path)], stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "ready\n"
    writer.send_signal(signal.SIGKILL)
    writer.wait(GENEROUS)
    writer.stdout.close()
    with pytest.raises(Exception):
        with open(path, "rb") as file:  # what a cut file is to the seeking reader
            list(make_reader(file).iter_messages())
    out = tmp_path / "out.mcap"
    assert run_command("recover", path, "-o", out).returncode == 0
    with open(out, "rb") as file:
        seqs = [message.sequence for _, _, message in make_reader(file).iter_messages()]
    assert len(seqs) >= 20_000 and seqs == sorted(seqs) == list(range(len(seqs)))
