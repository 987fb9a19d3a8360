"""`creader watch`: what it counts, its plain lines, bad recordings, and the live view in tmux."""

import os
import re
import shlex
import subprocess
import sys
import time
import tty

import pytest

import creader
from creader.commands.watch import CHANGED_STYLE, Streams, payload_text

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement
T0 = 1_700_000_000_000_000_000  # rx_ns of a recording's first item


def frames_of(stream_id, seqs, payload=b"\x01\x02"):
    return [creader.Frame(stream_id, seq, 0, payload) for seq in seqs]


@pytest.mark.parametrize("seqs, missing", [
    ([0, 1, 2, 3], 0),
    ([0, 1, 5, 6], 3),
    ([2**32 - 2, 2**32 - 1, 0, 1], 0),      # wrapping is not a gap
    ([2**32 - 1, 2], 2),                    # nor is it across a gap
    ([10, 11, 0, 1], 0),                    # a restarted sender skipped nothing
    ([5, 5, 6, 9], 2),                      # a repeat neither
])
def test_gaps_count_the_sequence_numbers_skipped(seqs, missing):
    streams = Streams()
    for seq in seqs:  # one batch per frame, as a slow link gives them
        streams.add(frames_of(4, [seq]), 0.0)
    streams.add(frames_of(9, range(3)), 0.0)
    rows = {row.stream_id: row for row in streams.rows(1.0)}
    assert (rows[4].frames, rows[4].missing, rows[4].last_seq) == (len(seqs), missing, seqs[-1])
    assert (rows[9].frames, rows[9].missing) == (3, 0)


@pytest.mark.parametrize("previous, payload, marked", [
    (None, b"\x01\x02\x03", []),            # a stream's first frame: nothing to compare with
    (b"\x01\x02\x03", b"\x01\x02\x03", []),
    (b"\x01\x02\x03", b"\x01\xff\x03", ["ff"]),
    (b"\x01\x02", b"\x01\x02\x00\x07", ["00", "07"]),  # bytes the previous frame lacked
    (b"\x09\x02\x03", b"\x01\x02", ["01"]),
])
def test_the_bytes_that_changed_since_the_previous_frame_are_marked(previous, payload, marked):
    streams = Streams()
    if previous is not None:
        streams.add(frames_of(1, [0], previous), 0.0)
    streams.add(frames_of(1, [1], payload), 0.0)
    (row,) = streams.rows(0.0)
    text = payload_text(row.payload, row.previous, limit=16)
    assert text.plain == payload.hex(" ")
    assert [text.plain[span.start:span.end] for span in text.spans if span.style == CHANGED_STYLE] == marked


def test_rates_count_the_last_seconds_and_fall_to_zero_when_a_stream_stops():
    streams = Streams()
    streams.rows(0.0)
    for tick in range(1, 41):  # 4 s at a refresh every 0.1 s: stream 1 at 50 frames/s, 2 at 10 until 2 s
        now = tick / 10
        streams.add(frames_of(1, range(tick * 5, tick * 5 + 5)), now)
        if now <= 2.0:
            streams.add(frames_of(2, [tick]), now)
        rows = {row.stream_id: row for row in streams.rows(now)}
    assert rows[1].rate == pytest.approx(50.0)
    assert rows[2].rate == 0.0 and rows[2].frames == 20
    assert rows[2].age == pytest.approx(2.0)


def watch_process(*args, **popen):
    return subprocess.Popen([sys.executable, "-m", "creader", "watch", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)


def record(path, items, flush_after=None):
    """Records frames and (kind, rx_ns, count) events; flushes a chunk after item ``flush_after``."""
    with creader.Recorder(path) as recorder:
        for index, item in enumerate(items):
            if isinstance(item, creader.Frame):
                recorder.write(item)
            else:
                kind, rx_ns, count = item
                recorder.event(kind, "opened" if kind == "up" else "", count, rx_ns=rx_ns)
            if index == flush_after:
                recorder.flush()
    return path


def blocks(out):
    """The refreshes of plain output: each a header line and its stream lines."""
    found = []
    for line in out.splitlines():
        if line.startswith("watch:   "):
            found[-1].append(line)
        else:
            found.append([line])
    return found


def two_second_recording(path, fmt="mcap"):
    """Stream 1 every 0.1 s for 2 s, stream 3 every 0.5 s with every other seq, four inbound drops."""
    items = [("up", T0, 0)]
    for i in range(21):
        items.append(creader.Frame(1, i, 0, bytes([i, 0xAA]), rx_ns=T0 + i * 100_000_000))
        if i % 5 == 0:
            items.append(creader.Frame(3, i // 5 * 2, 0, b"\x03", rx_ns=T0 + i * 100_000_000))
    items.append(("dropped", T0 + 1_000_000_000, 4))
    return record(path / f"run.{fmt}", items)


@pytest.mark.parametrize("fmt", ["mcap", "pcapng"])
def test_a_recording_plays_in_plain_lines_with_its_timing_and_ends(tmp_path, fmt):
    path = two_second_recording(tmp_path, fmt)
    started = time.monotonic()
    proc = watch_process(str(path), "--interval", "0.25")
    out, err = proc.communicate(timeout=GENEROUS)
    elapsed = time.monotonic() - started
    assert proc.returncode == 0, err
    shown = blocks(out)
    last = shown[-1]
    assert "end of recording" in last[0] and "link up" in last[0]
    assert "frames 26" in last[0] and "dropped 4" in last[0]
    assert "stream 1: frames 21 " in last[1] and "gaps 0  last seq 20" in last[1] and "payload 14 aa" in last[1]
    assert "stream 3: frames 5 " in last[2] and "gaps 4  last seq 8" in last[2]
    # Played over its two seconds, not all at once.
    assert elapsed >= 2.0
    assert any(" frames " in block[0] and "frames 26" not in block[0] for block in shown)


def test_speed_plays_faster(tmp_path):
    proc = watch_process(str(two_second_recording(tmp_path)), "--speed", "8")
    out, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, err
    assert "end of recording at 2.0 s" in out


def readable(path):
    """The frames read from a recording before it fails, and whether it failed."""
    got = []
    try:
        got.extend(creader.read_recording(path))
    except creader.RecordingError:
        return got, True
    return got, False


def test_a_recording_cut_off_plays_up_to_the_cut_then_fails_in_one_line(tmp_path):
    items = [creader.Frame(1, i, 0, b"x" * 40, rx_ns=T0 + i * 1_000_000) for i in range(50)]
    whole = record(tmp_path / "run.mcap", items, flush_after=19).read_bytes()
    cut = tmp_path / "cut.mcap"
    for end in range(len(whole) - 1, 0, -8):  # back from the end into the second chunk
        cut.write_bytes(whole[:end])
        if readable(cut) == (items[:20], True):
            break
    else:
        pytest.fail("no cut leaves exactly the first chunk readable")
    proc = watch_process(str(cut))
    out, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 1
    assert "stream 1: frames 20 " in blocks(out)[-1][1]
    assert err.count("\n") == 1 and err.startswith(f"creader watch: {cut}: cut off")


@pytest.mark.parametrize("content", [
    b"",
    b"hello, not a recording\n",
    b"\x89MCAP0\r\n" + b"\xff" * 64,             # the magic, then junk
    b"\x0a\x0d\x0d\x0a" + b"\x00" * 3,           # pcapng's first block, cut short
], ids=["empty", "text", "mcap-junk", "pcapng-cut"])
def test_a_file_that_is_no_recording_is_one_line_and_exit_1(tmp_path, content):
    path = tmp_path / "input"
    path.write_bytes(content)
    proc = watch_process(str(path))
    out, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 1
    assert out == "" and err.count("\n") == 1 and err.startswith(f"creader watch: {path}: ")


class Terminal:
    """A tmux window of its own running one shell command; the test types into it and reads its screen."""

    def __init__(self, tmp_path, command):
        self._tmux = ["tmux", "-S", str(tmp_path / "tmux.sock"), "-f", "/dev/null"]
        # pytest sets COLUMNS and LINES, which would override the terminal's own size.
        env = {name: value for name, value in os.environ.items() if name not in ("COLUMNS", "LINES")}
        subprocess.run(self._tmux + ["new-session", "-d", "-x", "100", "-y", "24", command], check=True, env=env)

    def screen(self):
        return subprocess.run(self._tmux + ["capture-pane", "-p"], check=True, capture_output=True,
                              text=True).stdout

    def wait_for(self, pattern):
        """The screen once ``pattern`` (a regular expression) shows on it."""
        deadline = time.monotonic() + GENEROUS
        while not re.search(pattern, screen := self.screen(), re.MULTILINE):
            assert time.monotonic() < deadline, f"no {pattern!r} on the screen:\n{screen}"
            time.sleep(0.1)
        return screen

    def press(self, key):
        subprocess.run(self._tmux + ["send-keys", key], check=True)

    def resize(self, columns, lines):
        subprocess.run(self._tmux + ["resize-window", "-x", str(columns), "-y", str(lines)], check=True)

    def close(self):
        subprocess.run(self._tmux + ["kill-server"], capture_output=True)


@pytest.fixture
def terminal(tmp_path):
    """Starts ``creader watch ARGS`` in a terminal; once it exits, the shell says how and whether
    the terminal's settings are back as they were."""
    started = []

    def start(*args):
        watch = shlex.join([sys.executable, "-m", "creader", "watch", *args])
        started.append(Terminal(tmp_path, f'saved=$(stty -g); {watch}; status=$?; '
                                          f'[ "$(stty -g)" = "$saved" ] && how=restored || how=changed; '
                                          f'echo "EXIT=$status terminal $how"; exec sleep 600'))
        return started[-1]

    yield start
    for each in started:
        each.close()


ROW = re.compile(r"^\s*(\d+)\s+(\d+)\s+(\d+\.\d)\s+(\d+)\s+(\d+)\s+\d+\.\d s\s", re.MULTILINE)


def rows_on(screen):
    """(stream, frames, rate, gaps, last seq) of each row, top to bottom."""
    return [(int(s), int(f), float(r), int(g), int(q)) for s, f, r, g, q in ROW.findall(screen)]


def test_the_live_view_counts_pauses_sorts_and_quits_leaving_the_terminal_as_it_was(terminal):
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        def send(stream_id, seqs):
            os.write(master, b"".join(creader.encode(stream_id, seq, 0, bytes([stream_id & 0xFF, seq]))
                                      for seq in seqs))

        view = terminal(os.ttyname(slave))
        view.wait_for(r"link up")
        # One stream at a time, so that each is last seen at its own refresh.
        for stream_id, seqs, total in [(1, range(5), 5), (2, range(0, 20, 2), 15), (300, range(30), 45)]:
            send(stream_id, seqs)
            screen = view.wait_for(rf"frames_in {total}\b")
        assert [row[:2] + row[3:] for row in rows_on(screen)] == [(1, 5, 0, 4), (2, 10, 9, 18), (300, 30, 0, 29)]
        assert "sort: stream id" in screen

        view.press("p")
        view.wait_for(r"PAUSED")
        send(2, range(20, 30, 2))
        time.sleep(1.0)  # refreshes that would have shown them, were the view not frozen
        frozen = view.screen()
        assert "PAUSED" in frozen and "frames_in 45 " in frozen
        view.press("p")
        screen = view.wait_for(r"frames_in 50\b")  # counted while paused
        assert "PAUSED" not in screen and (2, 15, 14, 28) in [row[:2] + row[3:] for row in rows_on(screen)], screen

        view.press("s")
        rates = [row[2] for row in rows_on(view.wait_for(r"sort: rate"))]
        assert rates == sorted(rates, reverse=True)
        view.press("s")
        assert [row[0] for row in rows_on(view.wait_for(r"sort: last seen"))] == [2, 300, 1]
        view.press("s")
        view.wait_for(r"sort: stream id")

        view.press("q")
        view.wait_for(r"^EXIT=0 terminal restored$")
    finally:
        os.close(master)
        os.close(slave)


def test_a_recording_stays_on_its_last_view_until_ctrl_c(tmp_path, terminal):
    view = terminal(str(two_second_recording(tmp_path)), "--speed", "4")
    screen = view.wait_for(r"end of recording at 2\.0 s")
    assert "link up (opened)" in screen and "dropped 4" in screen
    assert [row[:2] + row[3:] for row in rows_on(screen)] == [(1, 21, 0, 20), (3, 5, 4, 8)]
    time.sleep(0.5)
    assert "EXIT=" not in view.screen()
    view.press("C-c")
    view.wait_for(r"^EXIT=0 terminal restored$")


def run_watch(*args):
    proc = watch_process(*map(str, args))
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out, err


@pytest.mark.parametrize("events, state, reopens", [
    ([("waiting", "does not exist yet")], "waiting", 0),
    ([("busy", "held by pid 42")], "busy", 0),
    ([("up", "opened"), ("down", "unplugged"), ("waiting", "gone"), ("reopen", "opened again")], "up", 1),
    ([("up", "opened"), ("reopen", ""), ("reopen", ""), ("down", "hung up")], "down", 2),
    ([("busy", ""), ("up", "opened"), ("decode_errors", ""), ("dropped_out", "")], "up", 0),
])
def test_every_event_kind_sets_the_state_and_counters(tmp_path, events, state, reopens):
    path = tmp_path / "events.mcap"
    with creader.Recorder(path) as recorder:
        for index, (kind, detail) in enumerate(events):
            counted = kind in ("decode_errors", "dropped", "dropped_out")
            recorder.event(kind, detail, 3 if counted else 0, rx_ns=T0 + index * 10_000_000)
        recorder.write(creader.Frame(1, 0, 0, b"\x01", rx_ns=T0 + len(events) * 10_000_000))
    code, out, err = run_watch(path)
    assert code == 0, err
    head = blocks(out)[-1][0]
    assert f"link {state} " in head and f"reopens {reopens}" in head, head
    counted = {kind for kind, _ in events} & {"decode_errors", "dropped_out"}
    for kind in ("decode_errors", "dropped_out"):
        assert f"{kind} {3 if kind in counted else 0}" in head, head


def steady_recording(path, seconds, rates):
    """Streams at the given frames per second for ``seconds``, every frame at its exact time."""
    with creader.Recorder(path) as recorder:
        ticks = [(round(i * 10**9 / rate), stream_id, i) for stream_id, rate in rates.items()
                 for i in range(int(seconds * rate))]
        ticks.sort()
        recorder.write_all([creader.Frame(stream_id, seq, 0, b"\x00" * 8, rx_ns=T0 + at) for at, stream_id, seq in ticks])
    return path


@pytest.mark.parametrize("speed", ["1", "25"])
def test_times_and_rates_are_the_recordings_own_at_any_speed(tmp_path, speed):
    # 4 s at 8,000 and 2,000 frames/s: at x25 far more frames a second than the
    # player manages, so its clock must follow what it has released.
    path = steady_recording(tmp_path / "steady.mcap", 4, {1: 8000, 2: 2000})
    code, out, err = run_watch(path, "--speed", speed, "--interval", "0.1")
    assert code == 0, err
    shown = blocks(out)
    last = shown[-1]
    assert "end of recording at 4.0 s" in last[0], last[0]
    rates = {int(m[1]): float(m[2]) for m in re.finditer(r"stream (\d+): frames \d+  rate ([\d.]+)/s", "\n".join(last))}
    assert rates[1] == pytest.approx(8000, rel=0.03) and rates[2] == pytest.approx(2000, rel=0.03), last
    playing = [float(m[1]) for block in shown for m in [re.search(r"playing at ([\d.]+) s", block[0])] if m]
    assert playing == sorted(playing) and all(at <= 4.0 for at in playing)


def test_several_recordings_play_one_after_the_other(tmp_path):
    first = record(tmp_path / "a.mcap", [("up", T0, 0)] + frames_at(1, T0, 5, 100_000_000))
    # Recorded an hour later: played after the first with a pause of one second at most.
    later = T0 + 3600 * 10**9
    second = record(tmp_path / "b.pcapng", [("reopen", later, 0)] + frames_at(1, later, 5, 100_000_000, first_seq=5))
    started = time.monotonic()
    code, out, err = run_watch(first, second, "--speed", "2")
    assert code == 0, err
    assert time.monotonic() - started < 30
    last = blocks(out)[-1]
    # 0.4 s, the pause of 1 s, 0.4 s.
    assert "end of recording at 1.8 s" in last[0] and "reopens 1" in last[0] and "link up" in last[0], last
    assert "b.pcapng (2 of 2)" in last[0]
    assert "stream 1: frames 10 " in last[1] and "gaps 0  last seq 9" in last[1]


def test_a_split_recording_plays_whole_by_the_name_it_was_made_with(tmp_path):
    record(tmp_path / "run-00000.mcap", [("up", T0, 0)] + frames_at(1, T0, 5, 100_000_000))
    record(tmp_path / "run-00001.mcap", [("up", T0 + 5 * 10**8, 0)] + frames_at(1, T0 + 5 * 10**8, 5, 100_000_000,
                                                                                   first_seq=5))
    code, out, err = run_watch(tmp_path / "run.mcap", "--speed", "4")
    assert code == 0, err
    last = blocks(out)[-1]
    assert "run-00001.mcap (2 of 2)" in last[0] and "link up" in last[0], last
    assert "stream 1: frames 10 " in last[1] and "gaps 0  last seq 9" in last[1]


def frames_at(stream_id, start_ns, count, step_ns, first_seq=0):
    return [creader.Frame(stream_id, first_seq + i, 0, b"\x01", rx_ns=start_ns + i * step_ns) for i in range(count)]


@pytest.mark.parametrize("args, code, message", [
    (["missing.mcap"], 1, "missing.mcap: no such recording"),
    (["missing.pcapng"], 1, "missing.pcapng: no such recording"),
    (["RECORDING", "missing.mcap"], 1, "missing.mcap: no such recording"),
    (["RECORDING", "--interval", "0.01"], 2, "at least 0.05"),
    (["RECORDING", "--interval", "0"], 2, "above 0"),
])
def test_paths_and_intervals_that_cannot_work_are_one_line(tmp_path, args, code, message):
    recording = two_second_recording(tmp_path)
    args = [str(recording) if arg == "RECORDING" else str(tmp_path / arg) if arg.startswith("missing") else arg
            for arg in args]
    returned, out, err = run_watch(*args)
    assert returned == code and message in err, err
    assert out == "" and err.count("\n") == 1 if code == 1 else "usage:" in err


def test_a_short_interval_is_kept_as_given(tmp_path):
    code, out, err = run_watch(two_second_recording(tmp_path), "--interval", "0.1")
    assert code == 0, err
    # About twenty refreshes over the two seconds, not the eight a quarter second allows.
    assert len(blocks(out)) >= 12


def test_a_resize_redraws_the_view_once_with_nothing_stale(tmp_path, terminal):
    folder = tmp_path / ("long-name-" * 16)  # so that the title is cut at every width below
    folder.mkdir()
    view = terminal(str(two_second_recording(folder)), "--speed", "4")
    view.wait_for(r"end of recording at 2\.0 s")
    for columns, lines in [(70, 12), (120, 30), (50, 9)]:
        view.resize(columns, lines)
        # Redrawn for the new width: the title (a long path) is cut at it.
        screen = view.wait_for(rf"^link up .{{{columns - 9}}}…$")
        assert screen.count("end of recording") == 1 and screen.count("sort: ") == 1, screen
        assert screen.count("stream   frames") == 1 and screen.count("link up") == 1, screen
    view.press("q")
    view.wait_for(r"^EXIT=0 terminal restored$")


def test_thousands_of_live_streams_lose_no_frame_to_drawing(terminal):
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        view = terminal(os.ttyname(slave))
        view.wait_for(r"link up")
        streams, rounds = 2000, 20
        # 20,000 frames a second in bursts of 1,000, more than a 4,096-frame queue holds
        # while a view of 2,000 rows is drawn on the thread that takes them.
        for round_index in range(rounds):
            for first in range(0, streams, 1000):
                os.write(master, b"".join(creader.encode(stream_id, round_index, 0, b"\x05" * 8)
                                          for stream_id in range(first, first + 1000)))
                time.sleep(0.05)
        screen = view.wait_for(rf"frames_in {streams * rounds}\b")
        assert "dropped 0 " in screen, screen
        assert f"{streams - len(rows_on(screen))} more streams" in screen, screen
        view.press("q")
        view.wait_for(r"^EXIT=0 terminal restored$")
    finally:
        os.close(master)
        os.close(slave)
