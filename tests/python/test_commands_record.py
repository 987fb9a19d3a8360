"""`creader record` as a subprocess against a pseudo-terminal."""

import os
import random
import select
import signal
import time

import pytest
from mcap.reader import make_reader

import creader
from test_commands_link import GENEROUS, creader_process, framed, pty, read_until  # noqa: F401 (fixture)


def recording(pty, *options):
    """A record process whose link is up, and the standard error it wrote so far."""
    proc = creader_process("record", pty.path, *options)
    err = bytearray()
    read_until(proc.stderr.fileno(), b"link up", err)
    return proc, err


@pytest.mark.parametrize("fmt", ["mcap", "pcapng"])
def test_record_keeps_the_chosen_streams_with_their_times_and_the_links_events(pty, tmp_path, fmt):
    out = tmp_path / f"run.{fmt}"
    proc, err = recording(pty, "-o", str(out), "--streams", "1,4", "--count", "3")
    before = time.time_ns()
    pty.write(framed([(1, 0, -5, b"a"), (2, 0, 0, b"other stream")]) + b"\x05ab\x00"
              + framed([(4, 7, 2**62, b"\x00b"), (1, 1, 0, b""), (1, 2, 0, b"beyond the count")]))
    stdout, rest = proc.communicate(timeout=GENEROUS)
    after = time.time_ns()
    assert proc.returncode == 0, (err + rest).decode()
    [summary] = stdout.decode().splitlines()
    assert summary.startswith("record: 3 frames (") and f"to {out} (" in summary and "1 corrupt segment" in summary
    items = list(creader.read_recording(out, events=True))
    frames = [item for item in items if isinstance(item, creader.Frame)]
    assert frames == [creader.Frame(1, 0, -5, b"a"), creader.Frame(4, 7, 2**62, b"\x00b"), creader.Frame(1, 1, 0, b"")]
    assert all(before <= frame.rx_ns <= after for frame in frames)
    events = [(item.kind, item.count) for item in items if isinstance(item, creader.Event)]
    assert events[0] == ("up", 0) and ("decode_errors", 1) in events


def test_record_stops_on_ctrl_c_with_a_finished_file(pty, tmp_path):
    out = tmp_path / "run.mcap"
    proc, err = recording(pty, "-o", str(out))
    pty.write(framed([(3, i, i, b"x" * i) for i in range(100)]))
    time.sleep(0.3)
    proc.send_signal(2)
    stdout, rest = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0 and b"Traceback" not in rest, rest.decode()
    assert [f.seq for f in creader.read_recording(out)] == list(range(100))
    assert stdout.decode().startswith("record: 100 frames")


def test_record_rotates_into_numbered_files(pty, tmp_path):
    proc, err = recording(pty, "-o", str(tmp_path / "run.pcapng"), "--split-size", "1K", "--count", "200")
    pty.write(framed([(3, i, i, b"y" * 40) for i in range(200)]))
    stdout, rest = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, rest.decode()
    files = sorted(tmp_path.iterdir())
    assert len(files) > 5 and files[0].name == "run-00000.pcapng"
    assert [f.seq for path in files for f in creader.read_recording(path)] == list(range(200))
    # Each part read alone says the link is up; the set, read as one, says it once.
    [up] = [item for item in creader.read_recording(files[0], events=True) if isinstance(item, creader.Event)]
    assert up.kind == "up"
    assert all(next(iter(creader.read_recording(path, events=True))) == up for path in files[1:])
    joined = list(creader.read_recording(tmp_path / "run.pcapng", events=True))
    assert [item for item in joined if isinstance(item, creader.Event)] == [up]


@pytest.mark.parametrize("indexed", [False, True])
def test_record_writes_message_indexes_only_when_asked(pty, tmp_path, indexed):
    out = tmp_path / "run.mcap"
    proc, err = recording(pty, "-o", str(out), "--count", "50", *(["--message-indexes"] if indexed else []))
    pty.write(framed([(2, i, i, b"z" * 30) for i in range(50)]))
    stdout, rest = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, (err + rest).decode()
    with open(out, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        chunks = reader.get_summary().chunk_indexes
        assert [m.sequence for _, _, m in reader.iter_messages(topics=["/creader/stream/2"])] == list(range(50))
    assert chunks and all(bool(chunk.message_index_offsets) == indexed for chunk in chunks)


@pytest.mark.parametrize("args, message", [
    (["--split-size", "12Q"], "must be a size such as"),
    (["--streams", "1,x"], "--streams"),
])
def test_record_refuses_bad_options(tmp_path, args, message):
    proc = creader_process("record", "/dev/null", "-o", str(tmp_path / "run.mcap"), *args)
    _, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 2 and message in err.decode()


def test_record_does_not_overwrite_without_force(pty, tmp_path):
    out = tmp_path / "run.mcap"
    out.write_bytes(b"keep me")
    proc = creader_process("record", pty.path, "-o", str(out), "--seconds", "0.2")
    _, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 1 and err.decode().splitlines() == [f"creader record: {out} exists; --force overwrites it"]
    assert out.read_bytes() == b"keep me"
    proc = creader_process("record", pty.path, "-o", str(out), "--seconds", "0.2", "--force")
    _, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, err.decode()
    assert list(creader.read_recording(out)) == []


# In a mount namespace of its own, a 64 KiB file system to record into: the
# recording ends when it fills, with one line and a file readable up to there.
FULL_DISK = """
import os, subprocess, sys, threading, tty
import creader
directory = sys.argv[1]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", directory], check=True)
master, device = os.openpty()
tty.setraw(master)
tty.setraw(device)
stop = threading.Event()

def host():
    seq = 0
    while not stop.is_set():
        os.write(master, b"".join(creader.encode(1, seq + i, 0, os.urandom(200)) for i in range(50)))
        seq += 50

threading.Thread(target=host, daemon=True).start()
out = os.path.join(directory, "run.pcapng")
run = subprocess.run([sys.executable, "-m", "creader", "record", os.ttyname(device), "-o", out],
                     capture_output=True, text=True, timeout=60)
stop.set()
print(run.returncode)
print(run.stderr.strip().splitlines()[-1])
seqs = []
try:
    for frame in creader.read_recording(out):
        seqs.append(frame.seq)
    ending = "whole"
except creader.RecordingError:
    ending = "cut"
# The host writes before the link opens, so the recording may start later than 0.
print(ending, seqs == list(range(seqs[0], seqs[0] + len(seqs))), len(seqs))
"""


def test_a_full_disk_ends_the_recording_with_one_line_and_a_readable_file(tmp_path, in_mount_namespace):
    run = in_mount_namespace(FULL_DISK, tmp_path, timeout=120)
    status, last_line, read = run.stdout.splitlines()
    assert status == "1"
    assert last_line == f"creader record: {tmp_path}/run.pcapng: No space left on device; recording stopped"
    assert "Traceback" not in run.stdout
    ending, in_order, count = read.split()
    assert ending in ("whole", "cut") and in_order == "True" and int(count) > 100, read


def test_record_that_lost_frames_says_how_many_finishes_the_file_and_exits_1(pty, tmp_path):
    out = tmp_path / "run.mcap"
    # One frame may wait for the disk: a read of many frames overflows it.
    proc, err = recording(pty, "-o", str(out), "--max-depth", "1", "--seconds", "3")
    pty.write(framed([(3, i, i, b"z" * 20) for i in range(200)]))
    stdout, rest = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 1, (err + rest).decode()
    items = list(creader.read_recording(out, events=True))
    recorded = sum(isinstance(i, creader.Frame) for i in items)
    lost = sum(i.count for i in items if isinstance(i, creader.Event) and i.kind == "dropped")
    assert recorded + lost == 200 and lost > 0
    assert f"lost {lost}; " in stdout.decode()
    assert f"creader record: lost {lost} frames" in rest.decode()


def test_record_to_standard_output_writes_the_recording_there_and_speaks_on_standard_error(pty, tmp_path):
    proc, err = recording(pty, "-o", "-", "--count", "3")
    pty.write(framed([(5, i, i, b"out") for i in range(3)]))
    stdout, rest = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, (err + rest).decode()
    (tmp_path / "piped.mcap").write_bytes(stdout)
    assert [f.seq for f in creader.read_recording(tmp_path / "piped.mcap")] == [0, 1, 2]
    assert "record: 3 frames" in rest.decode()


@pytest.mark.parametrize("output, status, message", [
    ("/dev/null", 1, "creader record: /dev/null: not a regular file"),
    ("run.pcap", 2, "pcapng, not pcap"),
])
def test_record_refuses_an_output_it_would_write_wrongly_naming_it(pty, tmp_path, output, status, message):
    proc = creader_process("record", pty.path, "-o", output if output.startswith("/") else str(tmp_path / output),
                           "--force", "--count", "1")
    stdout, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == status and message in err.decode() and len(err.decode().splitlines()) == 1


def test_a_record_killed_writing_to_a_pipe_is_recovered_to_the_last_whole_message_it_wrote(pty, tmp_path):
    # On a pipe the writer is held within a chunk until the reader takes it, so the killed
    # recorder's output ends partway through one (as `creader record ... -o - | ssh ...` leaves it).
    proc, err = recording(pty, "-o", "-")
    rng = random.Random(19)  # incompressible: a chunk's bytes on the pipe are about its frames
    frames = [(1, i, i, rng.randbytes(1_000)) for i in range(1_500)]  # more than a 1 MiB chunk
    pty.write(framed(frames))
    taken = bytearray()
    deadline = time.monotonic() + GENEROUS
    while len(taken) < 300_000:
        assert time.monotonic() < deadline, f"{len(taken)} bytes of the recording came"
        if select.select([proc.stdout], [], [], 0.05)[0]:
            taken += os.read(proc.stdout.fileno(), 1 << 16)
    proc.send_signal(signal.SIGKILL)
    proc.wait(GENEROUS)
    taken += proc.stdout.read()  # what the pipe still held
    proc.stdout.close()
    proc.stderr.close()
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(taken)
    with pytest.raises(creader.RecordingError):  # no chunk of it whole
        list(creader.read_recording(cut))
    out = tmp_path / "out.mcap"
    recover = creader_process("recover", str(cut), "-o", str(out))
    _, recover_err = recover.communicate(timeout=GENEROUS)
    assert recover.returncode == 0, recover_err.decode()
    with open(out, "rb") as f:
        messages = [m for _, _, m in make_reader(f, validate_crcs=True).iter_messages(topics=["/creader/stream/1"])]
    # Of the ~300 KB taken, at most the last zstd block (128 KiB) and one record are lost.
    assert 150 <= len(messages) <= len(taken) // 1_000
    assert [(m.sequence, m.data) for m in messages] == [(seq, payload) for _, seq, _, payload in frames[:len(messages)]]
