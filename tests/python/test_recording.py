import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from mcap.exceptions import EndOfFile
from mcap.reader import make_reader
from mcap.records import Message
from mcap.stream_reader import StreamReader

import creader

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement
FORMATS = ["mcap", "pcapng"]

# The corners of every header field, payloads with zeros and of many sizes,
# and reception times from 0 up.
EDGE_FRAMES = [
    creader.Frame(0, 0, 0, b"", rx_ns=0),
    creader.Frame(2**32 - 1, 2**32 - 1, 2**63 - 1, b"\x00", rx_ns=1),
    creader.Frame(7, 1, -(2**63), b"\x00\x01\x00\x00", rx_ns=1_700_000_000_000_000_000),
    creader.Frame(7, 2, -1, bytes(range(256)) * 4, rx_ns=1_700_000_000_000_000_001),
    creader.Frame(3, 9, -1_500_000_000, b"x" * 100_000, rx_ns=2**63 - 1),
    creader.Frame(7, 3, 1_700_000_000_123_456_789, "caf\u00e9", rx_ns=1_700_000_000_000_000_002),
]
EVENTS = [
    creader.Event("up", 5, detail="opened"),
    creader.Event("down", 6, detail="unplugged (the device node is gone)"),
    creader.Event("reopen", 7),
    creader.Event("decode_errors", 8, count=3),
    creader.Event("decode_errors", 9, count=1, data=bytes.fromhex("05010203")),
    creader.Event("dropped", 10, count=12),
    creader.Event("dropped_out", 11, count=2**40),
]


def numbered_frame(i):
    """The i-th frame of a long recording, made again by whoever checks it."""
    return creader.Frame(i % 5, i, i * 1_000 - 50_000, i.to_bytes(4, "little") * 16, rx_ns=1_700_000_000_000_000_000 + i)


def same(a, b):
    """Frames alike in every field, rx_ns included (== leaves rx_ns out)."""
    return a == b and a.rx_ns == b.rx_ns


@pytest.mark.parametrize("fmt", FORMATS)
def test_frames_and_events_come_back_exactly_in_the_order_recorded(tmp_path, fmt):
    path = tmp_path / f"run.{fmt}"
    mixed = [item for pair in zip(EDGE_FRAMES, EVENTS) for item in pair] + EVENTS[len(EDGE_FRAMES):]
    with creader.Recorder(path) as recorder:
        for item in mixed:
            if isinstance(item, creader.Frame):
                recorder.write(item)
            else:
                recorder.event(item.kind, item.detail, item.count, item.data, rx_ns=item.rx_ns)
    back = list(creader.read_recording(path, events=True))
    assert len(back) == len(mixed)
    for got, recorded in zip(back, mixed):
        assert type(got) is type(recorded)
        assert same(got, recorded) if isinstance(got, creader.Frame) else got == recorded
    assert all(same(a, b) for a, b in zip(creader.read_recording(path), EDGE_FRAMES, strict=True))


def test_the_mcap_package_reads_a_recording_as_documented(tmp_path):
    path = tmp_path / "run.mcap"
    frames = [f for f in EDGE_FRAMES if f.ts_ns >= 0] + [numbered_frame(i) for i in range(60, 2000)]
    with creader.Recorder(path) as recorder:
        recorder.write_all(frames)
        recorder.event("down", "hung up", rx_ns=42)
    with open(path, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        messages = list(reader.iter_messages())
    assert summary.statistics.message_count == len(frames) + 1
    assert {c.compression for c in summary.chunk_indexes} == {"zstd"}
    topics = {channel.topic for channel in summary.channels.values()}
    assert topics == {f"/creader/stream/{s}" for s in {f.stream_id for f in frames}} | {"/creader/events"}
    by_log_time = sorted(frames, key=lambda f: f.rx_ns)
    stream_messages = [(c, m) for _, c, m in messages if c.topic != "/creader/events"]
    assert [(int(c.metadata["stream_id"]), m.sequence, m.publish_time, m.data, m.log_time)
            for c, m in stream_messages] == [
        (f.stream_id, f.seq, f.ts_ns, bytes(f), f.rx_ns) for f in by_log_time]
    [(_, events_channel, event)] = [m for m in messages if m[1].topic == "/creader/events"]
    assert events_channel.message_encoding == "json" and event.log_time == 42


def test_negative_ts_ns_is_kept_as_twos_complement_publish_time(tmp_path):
    path = tmp_path / "run.mcap"
    with creader.Recorder(path) as recorder:
        recorder.write(creader.Frame(1, 2, -1, b"a", rx_ns=3))
    with open(path, "rb") as f:
        [(_, _, message)] = list(make_reader(f).iter_messages())
    assert message.publish_time == 2**64 - 1
    [frame] = creader.read_recording(path)
    assert frame.ts_ns == -1


WRITER = textwrap.dedent("""
    import sys, creader
    sys.path.insert(0, sys.argv[3])
    from test_recording import numbered_frame
    recorder = creader.Recorder(sys.argv[1])
    i = 0
    try:
        with recorder:
            while True:
                recorder.write(numbered_frame(i))
                i += 1
                if i == int(sys.argv[2]):
                    print("ready", flush=True)
    except KeyboardInterrupt:
        print(recorder.frames, flush=True)
""")


def start_writer(path, ready_after):
    return subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(ready_after), os.path.dirname(__file__)],
                            stdout=subprocess.PIPE, text=True)


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_recording_killed_mid_write_is_readable_up_to_where_it_was_cut(tmp_path, fmt):
    path = tmp_path / f"killed.{fmt}"
    writer = start_writer(path, 40_000)  # several MCAP chunks
    assert writer.stdout.readline() == "ready\n"
    writer.send_signal(signal.SIGKILL)
    writer.wait(GENEROUS)
    writer.stdout.close()
    read = []
    try:
        for frame in creader.read_recording(path):
            read.append(frame)
    except creader.RecordingError as cut:
        assert str(path) in str(cut) and f"at byte {cut.offset}" in str(cut)
        assert 0 < cut.offset <= os.path.getsize(path)
    else:  # a pcapng file may happen to end with a whole packet; an MCAP file lacks its footer
        assert fmt == "pcapng"
    assert len(read) >= (20_000 if fmt == "mcap" else 30_000)
    assert all(same(frame, numbered_frame(i)) for i, frame in enumerate(read))
    if fmt == "mcap":  # the mcap package's own reader finds the same frames, then the cut
        with open(path, "rb") as f:
            theirs = []
            with pytest.raises(EndOfFile):
                for record in StreamReader(f).records:
                    if isinstance(record, Message):
                        theirs.append((record.sequence, record.log_time))
        assert theirs == [(f.seq, f.rx_ns) for f in read]


@pytest.mark.parametrize("fmt", FORMATS)
def test_ctrl_c_inside_the_with_block_finishes_the_file(tmp_path, fmt):
    path = tmp_path / f"interrupted.{fmt}"
    writer = start_writer(path, 1_000)
    assert writer.stdout.readline() == "ready\n"
    writer.send_signal(signal.SIGINT)
    written = int(writer.stdout.readline())
    assert writer.wait(GENEROUS) == 0
    writer.stdout.close()
    frames = list(creader.read_recording(path))
    # Held back while a frame is written: the interrupt never splits a write from its count.
    assert len(frames) == written >= 1_000
    assert all(same(frame, numbered_frame(i)) for i, frame in enumerate(frames))
    if fmt == "mcap":  # finished: the summary at the end is there for a seeking reader
        with open(path, "rb") as f:
            assert make_reader(f).get_summary().statistics.message_count == len(frames)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("split", [dict(split_size=20_000), dict(split_seconds=0.05)])
def test_rotation_puts_every_frame_in_exactly_one_file(tmp_path, fmt, split):
    frames = [numbered_frame(i) for i in range(6_000)]  # compressible: 20,000 bytes hold over 1,000 in MCAP
    with creader.Recorder(tmp_path / f"run.{fmt}", **split) as recorder:
        for i, frame in enumerate(frames):
            recorder.write(frame)
            if "split_seconds" in split and i % 300 == 299:
                time.sleep(0.06)
    assert len(recorder.paths) >= 4
    assert recorder.paths == [str(tmp_path / f"run-{n:05d}.{fmt}") for n in range(len(recorder.paths))]
    assert sorted(os.listdir(tmp_path)) == [os.path.basename(p) for p in recorder.paths]
    per_file = [list(creader.read_recording(p)) for p in recorder.paths]
    assert all(per_file)
    joined = [frame for frames_of_file in per_file for frame in frames_of_file]
    assert len(joined) == len(frames) and all(same(a, b) for a, b in zip(joined, frames))
    if fmt == "pcapng" and "split_size" in split:  # a file ends at the first packet that fills it
        assert all(20_000 <= os.path.getsize(p) < 20_000 + 200 for p in recorder.paths[:-1])


STATE_CHANGES = {  # frame index: the change recorded just before it
    0: creader.Event("up", 0, detail="opened"),
    700: creader.Event("down", 0, detail="unplugged (the device node is gone)"),
    1_400: creader.Event("reopen", 0, detail="reopened"),
    2_100: creader.Event("busy", 0, detail="held by pid 7"),
}


def restated(event):
    """How a later part states the link's state that ``event`` began: a reopen is up again."""
    return creader.Event("up" if event.kind == "reopen" else event.kind, event.rx_ns, detail=event.detail)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("split", [dict(split_size=20_000), dict(split_seconds=0.05)])
def test_each_part_of_a_split_recording_says_the_links_state_and_the_set_each_change_once(tmp_path, fmt, split):
    rng = random.Random(7)  # incompressible, so that a size splits MCAP often
    start = 1_700_000_000_000_000_000
    recorded = []
    with creader.Recorder(tmp_path / f"run.{fmt}", **split) as recorder:
        for i in range(3_000):
            if i in STATE_CHANGES:
                change = STATE_CHANGES[i]
                recorded.append(creader.Event(change.kind, start + i * 1_000 - 1, detail=change.detail))
                recorder.event(change.kind, change.detail, rx_ns=recorded[-1].rx_ns)
            recorded.append(creader.Frame(1, i, 0, rng.randbytes(64), rx_ns=start + i * 1_000))
            recorder.write(recorded[-1])
            if "split_seconds" in split and i % 300 == 299:
                time.sleep(0.06)
    assert len(recorder.paths) >= 8
    joined = list(creader.read_recording(tmp_path / f"run.{fmt}", events=True))
    assert len(joined) == len(recorded)
    assert all(same(a, b) if isinstance(b, creader.Frame) else a == b for a, b in zip(joined, recorded))
    state = None
    states_told = set()
    for part in recorder.paths:
        items = list(creader.read_recording(part, events=True))
        if state is not None:
            assert items[0] == restated(state), part
            states_told.add(items[0].kind)
            if fmt == "mcap":  # the first message by log time, to the mcap package's reader too
                with open(part, "rb") as f:
                    _, channel, message = next(iter(make_reader(f, validate_crcs=True).iter_messages()))
                assert (channel.topic, message.log_time) == ("/creader/events", state.rx_ns)
        for item in items[state is not None:]:
            if isinstance(item, creader.Event):
                state = item
    assert states_told == {"up", "down", "busy"}


@pytest.mark.parametrize("fmt", FORMATS)
def test_an_existing_file_is_kept_unless_overwrite_is_asked(tmp_path, fmt):
    path = tmp_path / f"run.{fmt}"
    path.write_bytes(b"precious")
    with pytest.raises(FileExistsError):
        creader.Recorder(path)
    assert path.read_bytes() == b"precious"
    with creader.Recorder(path, overwrite=True) as recorder:
        recorder.write(EDGE_FRAMES[1])
    assert [f.rx_ns for f in creader.read_recording(path)] == [1]


@pytest.mark.parametrize("frame, error", [
    (creader.Frame(1, 2, 3, b"", rx_ns=-1), ValueError),
    (b"not a frame", TypeError),
])
def test_write_refuses_what_cannot_be_recorded(tmp_path, frame, error):
    with creader.Recorder(tmp_path / "run.mcap") as recorder:
        with pytest.raises(error):
            recorder.write(frame)
        with pytest.raises(ValueError, match="kind must be one of"):
            recorder.event("exploded")
    assert list(creader.read_recording(tmp_path / "run.mcap", events=True)) == []


def damaged_copies(data, seed):
    """The recording cut at many lengths, and with single bytes changed."""
    rng = random.Random(seed)
    for length in sorted({0, 1, 7, 8, 12, len(data) - 1, *rng.sample(range(len(data)), 40)}):
        yield f"cut at {length}", data[:length]
    for at in rng.sample(range(len(data)), 60):
        changed = bytearray(data)
        changed[at] ^= 1 << rng.randrange(8)
        yield f"bit flipped at {at}", bytes(changed)


@pytest.fixture
def decode_lines_kept_to_this_test():
    """Damaged packets are logged as corrupt segments: the summaries of those
    held back by the rate limit are logged before the next test runs."""
    yield
    assert creader._diagnostics.flush(5.0)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.usefixtures("decode_lines_kept_to_this_test")
def test_damaged_or_foreign_files_raise_recording_error_only(tmp_path, fmt):
    good = tmp_path / f"good.{fmt}"
    with creader.Recorder(good) as recorder:
        recorder.write_all(numbered_frame(i) for i in range(300))
        recorder.event("dropped", count=4, rx_ns=10)
    cases = list(damaged_copies(good.read_bytes(), seed=fmt))
    cases += [("text", b"hello, this is not a recording\n" * 5), ("pcap, not pcapng", bytes.fromhex("d4c3b2a1") + bytes(20))]
    damaged = tmp_path / f"damaged.{fmt}"
    for what, data in cases:
        damaged.write_bytes(data)
        try:
            items = list(creader.read_recording(damaged, events=True))
        except creader.RecordingError as error:
            assert str(damaged) in str(error), what
            assert 0 <= error.offset <= len(data), what
        else:  # a flip in a payload or a time is not detectable in a pcapng packet
            assert len(items) <= 301, what


def test_a_pcapng_of_another_link_type_is_refused(tmp_path):
    path = tmp_path / "ethernet.pcapng"
    with creader.Recorder(path) as recorder:
        recorder.write(EDGE_FRAMES[0])
    data = bytearray(path.read_bytes())
    interface = int.from_bytes(data[4:8], "little")  # the interface block follows the section header
    data[interface + 8:interface + 10] = (1).to_bytes(2, "little")  # its link type, after type and length
    path.write_bytes(bytes(data))
    with pytest.raises(creader.RecordingError, match="link type 1, not a creader recording"):
        list(creader.read_recording(path))


def tshark_fields(path, *fields):
    """Each packet's fields as tshark reads them, and its complaints (none when it read the whole file)."""
    run = subprocess.run(["tshark", "-r", str(path), "-T", "fields", *[a for f in fields for a in ("-e", f)]],
                         capture_output=True, text=True, timeout=60)
    # tshark warns when run as root; anything else on standard error is about the file.
    complaints = [line for line in run.stderr.splitlines() if "could be dangerous" not in line]
    return [line.split("\t") for line in run.stdout.splitlines()], complaints if run.returncode == 0 else ["failed"] + complaints


def test_pcapng_marks_a_corrupt_segment_inbound_and_keeps_its_count_and_detail(tmp_path):
    path = tmp_path / "run.pcapng"
    with creader.Recorder(path) as recorder:
        recorder.event("decode_errors", "header too long", count=3, data=bytes.fromhex("05010203"), rx_ns=5)
        recorder.event("decode_errors", count=1, data=bytes.fromhex("0201"), rx_ns=6)
    packets, err = tshark_fields(path, "frame.packet_flags_direction", "frame.comment")
    assert err == [] and [int(p[0], 0) for p in packets] == [1, 1]  # 1: inbound
    assert packets[0][1] == ('creader event {"kind":"decode_errors","count":3,"detail":"header too long",'
                             '"data_hex":""}')
    assert packets[1][1] == ""  # one plain segment says nothing more than its packet
    assert [(e.kind, e.rx_ns, e.count, e.detail, e.data) for e in creader.read_recording(path, events=True)] == [
        ("decode_errors", 5, 3, "header too long", bytes.fromhex("05010203")),
        ("decode_errors", 6, 1, "", bytes.fromhex("0201"))]


def test_a_pcapng_frame_longer_than_wiresharks_limit_goes_into_packets_tshark_reads(tmp_path):
    path = tmp_path / "run.pcapng"
    frames = [creader.Frame(1, 0, 0, os.urandom(300_000), rx_ns=1), creader.Frame(1, 1, 0, b"after", rx_ns=2)]
    with creader.Recorder(path) as recorder:
        recorder.write_all(frames)
    packets, err = tshark_fields(path, "frame.len", "frame.time_epoch")
    assert err == []
    line = b"".join(creader.encode(f.stream_id, f.seq, f.ts_ns, f) for f in frames)
    lengths = [int(p[0]) for p in packets]
    assert max(lengths) <= 262_144 and sum(lengths) == len(line) and len(lengths) == 3
    capinfos = subprocess.run(["capinfos", "-c", str(path)], capture_output=True, text=True, timeout=60,
                              env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})  # not the sanitizers
    assert capinfos.returncode == 0 and capinfos.stdout.split()[-1] == "3"
    read = list(creader.read_recording(path, events=True))
    assert [(f.seq, f.rx_ns, bytes(f.payload)) for f in read] == [(f.seq, f.rx_ns, bytes(f.payload)) for f in frames]


def test_split_size_counts_the_compressed_bytes_on_disk(tmp_path):
    # Compressible frames: counted before compression, a file would be a fraction of the size.
    frames = [creader.Frame(1, i, 0, bytes(200), rx_ns=i) for i in range(40_000)]
    split = 64 * 1024
    with creader.Recorder(tmp_path / "run.mcap", split_size=split) as recorder:
        recorder.write_all(frames)
    assert len(recorder.paths) >= 3
    for path in recorder.paths[:-1]:
        with open(path, "rb") as f:
            chunks = make_reader(f).get_summary().chunk_indexes
        # Finished at the first chunk that filled it, not one chunk early or late.
        assert os.path.getsize(path) >= split and chunks[-1].chunk_start_offset < split
    assert sum(1 for p in recorder.paths for _ in creader.read_recording(p)) == len(frames)


@pytest.mark.parametrize("message_indexes", [False, True])
def test_both_mcap_readers_read_every_message_with_crcs_checked(tmp_path, message_indexes):
    path = tmp_path / "run.mcap"
    frames = [numbered_frame(i) for i in range(30_000)]  # several chunks
    with creader.Recorder(path, message_indexes=message_indexes) as recorder:
        recorder.write_all(frames)
        recorder.event("reopen", "reopened", rx_ns=frames[-1].rx_ns)
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        summary = reader.get_summary()
        seeking = [(m.sequence, m.log_time) for _, _, m in reader.iter_messages(log_time_order=False)]
    with open(path, "rb") as f:
        streamed = [(r.sequence, r.log_time) for r in StreamReader(f, validate_crcs=True).records
                    if isinstance(r, Message)]
    expected = [(fr.seq, fr.rx_ns) for fr in frames] + [(0, frames[-1].rx_ns)]
    assert seeking == streamed == expected
    assert summary.statistics.chunk_count == len(summary.chunk_indexes) >= 2
    assert all(bool(index.message_index_offsets) == message_indexes for index in summary.chunk_indexes)
    assert summary.statistics.channel_message_counts == {
        channel.id: sum(f"/creader/stream/{f.stream_id}" == channel.topic for f in frames)
        + (channel.topic == "/creader/events") for channel in summary.channels.values()}


class Unseekable:
    """A file as a pipe is to a reader: it cannot seek."""

    def __init__(self, file):
        self._file = file

    def read(self, size=-1):
        return self._file.read(size)

    def seekable(self):
        return False


@pytest.mark.parametrize("message_indexes", [False, True])
def test_the_mcap_readers_pick_time_ranges_and_topics_with_or_without_message_indexes(tmp_path, message_indexes):
    path = tmp_path / "run.mcap"
    frames = [numbered_frame(i) for i in range(40_000)]  # several chunks, five topics in each
    with creader.Recorder(path, message_indexes=message_indexes) as recorder:
        recorder.write_all(frames)
    low, high = frames[9_999].rx_ns, frames[31_234].rx_ns
    expected = [f.seq for f in frames if low <= f.rx_ns < high and f.stream_id == 3]
    for seekable in (True, False):
        with open(path, "rb") as f:
            reader = make_reader(f if seekable else Unseekable(f), validate_crcs=True)
            got = [m.sequence for _, _, m in reader.iter_messages(topics=["/creader/stream/3"], starting_at=low,
                                                                  ending_before=high)]
        assert got == expected, seekable
        with open(path, "rb") as f:
            reader = make_reader(f if seekable else Unseekable(f), validate_crcs=True)
            latest = [m.sequence for _, _, m in reader.iter_messages(log_time_order=True, reverse=True,
                                                                     starting_at=frames[-3].rx_ns)]
        assert latest == [39_999, 39_998, 39_997], seekable


def test_a_recording_of_small_frames_is_smaller_than_their_bytes_on_the_line(tmp_path):
    rng = random.Random(3)  # incompressible payloads: no better than a real link's
    frames = [creader.Frame(1, i, 1_700_000_000_000_000_000 + i, rng.randbytes(64), rx_ns=i) for i in range(50_000)]
    with creader.Recorder(tmp_path / "run.mcap") as recorder:
        recorder.write_all(frames)
    line = sum(len(creader.encode(f.stream_id, f.seq, f.ts_ns, f)) for f in frames)
    assert os.path.getsize(tmp_path / "run.mcap") < line


@pytest.mark.parametrize("fmt", FORMATS)
def test_overwrite_replaces_a_symlink_instead_of_writing_through_it(tmp_path, fmt):
    target = tmp_path / "precious"
    target.write_bytes(b"keep me")
    path = tmp_path / f"run.{fmt}"
    path.symlink_to(target)
    with pytest.raises(FileExistsError):
        creader.Recorder(path)
    with creader.Recorder(path, overwrite=True) as recorder:
        recorder.write(EDGE_FRAMES[1])
    assert target.read_bytes() == b"keep me" and not path.is_symlink()
    assert [f.rx_ns for f in creader.read_recording(path)] == [1]


def test_overwrite_removes_an_earlier_split_recordings_files(tmp_path):
    stale = [tmp_path / f"run-{n:05d}.mcap" for n in (0, 1, 7)]
    for path in stale:
        path.write_bytes(b"old")
    with pytest.raises(FileExistsError):
        creader.Recorder(tmp_path / "run.mcap", split_seconds=60)
    with creader.Recorder(tmp_path / "run.mcap", split_seconds=60, overwrite=True) as recorder:
        recorder.write(EDGE_FRAMES[1])
    assert sorted(os.listdir(tmp_path)) == ["run-00000.mcap"]


@pytest.mark.parametrize("path, options, message", [
    ("run.pcap", {}, "pcapng, not pcap"),
    ("-", {"split_size": 1000}, "standard output cannot be split"),
])
def test_recorder_refuses_what_it_would_write_wrongly(tmp_path, path, options, message):
    with pytest.raises(ValueError, match=message):
        creader.Recorder(tmp_path / path if path != "-" else path, **options)
    assert os.listdir(tmp_path) == []


def test_frames_beyond_max_depth_are_counted_and_recorded_as_dropped(tmp_path):
    path = tmp_path / "run.mcap"
    with creader.Recorder(path, max_depth=1) as recorder:
        recorder.write_all([numbered_frame(i) for i in range(100)])  # one batch: only the first waits
        recorder.flush()
        recorder.write(numbered_frame(100))
    dropped = recorder.dropped
    assert dropped == 99
    items = list(creader.read_recording(path, events=True))
    assert [i.seq for i in items if isinstance(i, creader.Frame)] == [0, 100]
    [event] = [i for i in items if isinstance(i, creader.Event)]
    assert (event.kind, event.count, event.rx_ns) == ("dropped", 99, numbered_frame(1).rx_ns)
