import ctypes
import gc
import logging
import random
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

import _creader
import creader
import creader._native
import gil_probe
import zs_wire


def test_module_surface():
    assert _creader.__doc__ == "Native GIL-free CDC-ACM frame reader for zentha_schema."
    assert [name for name in vars(_creader) if not name.startswith("_")] == ["Frame", "Reader", "deframe"]
    assert _creader.deframe.__doc__.strip() == "deframe(data: str) -> tuple[list, int]"


# The module's own deframe and the package's, which hands out lighter frames,
# must be indistinguishable: same frames, consumed counts, diagnostics and errors.
@pytest.fixture(params=[_creader.deframe, creader.deframe], ids=["_creader", "creader"])
def deframe(request):
    return request.param


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", ([], 0)),
        (b"\x11\x0a\x08", ([], 0)),  # no delimiter: all of it is an unterminated tail
        (b"\x00\x00\x00", ([], 3)),
    ],
)
def test_deframe_without_frames(deframe, data, expected):
    frames, consumed = deframe(data)
    assert (frames, consumed) == expected


@pytest.mark.device
def test_worked_example(deframe):
    frames, consumed = deframe(bytes.fromhex("11 0a 08 01 10 02 1a 04 08 03 10 04 61 62 63 60 8a 00"))
    assert consumed == 18
    [frame] = frames
    assert (frame.stream_id, frame.seq, frame.ts_ns, bytes(frame.payload)) == (1, 2, 3_000_000_004, b"abc")


@pytest.mark.device
def test_partial_tail_is_left_for_the_next_chunk(deframe):
    first = zs_wire.encode_framed(1, 1, 10, b"one")
    second = zs_wire.encode_framed(1, 2, 20, b"two\x00two")
    third = zs_wire.encode_framed(1, 3, 30, b"three")
    half = len(third) // 2
    frames, consumed = deframe(first + second + third[:half])
    assert [f.seq for f in frames] == [1, 2]
    assert consumed == len(first) + len(second)
    frames, consumed = deframe((first + second + third[:half])[consumed:] + third[half:])
    assert [(f.seq, bytes(f.payload)) for f in frames] == [(3, b"three")]


@pytest.mark.device
def test_corrupt_frame_between_good_ones(deframe, capfd, caplog):
    caplog.set_level(logging.WARNING, logger="creader")
    good1 = zs_wire.encode_framed(5, 1, 0, b"a")
    bad = bytearray(zs_wire.encode_framed(5, 2, 0, b"bb"))
    bad[-3] ^= 0x01
    good2 = zs_wire.encode_framed(5, 3, 0, b"c")
    frames, consumed = deframe(good1 + bytes(bad) + good2)
    assert [f.seq for f in frames] == [1, 3]
    assert consumed == len(good1) + len(bad) + len(good2)
    if deframe is _creader.deframe:
        assert capfd.readouterr().err == "zentha-schema: frame decode dropped: crc_mismatch\n"
    else:
        # The package logs the same line through its logging bridge instead.
        deadline = time.monotonic() + 2
        while not caplog.records and time.monotonic() < deadline:
            time.sleep(0.01)
        assert [r.getMessage() for r in caplog.records] == ["frame decode dropped: crc_mismatch"]
        assert capfd.readouterr().err == ""


def test_bytearray_and_bytes_decode_alike(deframe):
    data = zs_wire.make_capture(3, 40)
    as_bytes = deframe(data)
    as_bytearray = deframe(bytearray(data))
    assert as_bytes[1] == as_bytearray[1] == len(data)
    assert [bytes(f.payload) for f in as_bytes[0]] == [bytes(f.payload) for f in as_bytearray[0]]


def _utf8_clean_frame():
    # A frame whose line bytes happen to be valid UTF-8 and include a multi-byte
    # character, so a str can carry it.
    for i in range(10_000):
        payload = f"\u00e9{i}".encode()
        line = zs_wire.encode_framed(1, i, 0, payload)
        try:
            return line.decode("utf-8"), payload
        except UnicodeDecodeError:
            continue
    raise AssertionError("no UTF-8 clean frame found")


def test_str_is_taken_as_its_utf8_encoding(deframe):
    text, payload = _utf8_clean_frame()
    frames, consumed = deframe(text)
    assert consumed == len(text.encode("utf-8")) > len(text)
    assert bytes(frames[0].payload) == payload


def test_ascii_str_decodes_like_its_bytes(deframe):
    data = zs_wire.encode_framed(1, 6, 3, b"plain")  # seq 6: every line byte below 0x80
    text = data.decode("latin-1")
    assert text.isascii()
    frames, consumed = deframe(text)
    assert consumed == len(data) and [bytes(f.payload) for f in frames] == [b"plain"]


@pytest.mark.parametrize("bad", [memoryview(b"\x00"), 5, None, [0], "\udc80"])
def test_wrong_argument_type_raises_type_error(deframe, bad):
    with pytest.raises(TypeError):
        deframe(bad)


def test_frame_fields_and_limits(deframe):
    data = (
        zs_wire.encode_framed(4294967295, 4294967295, -1, b"")
        + zs_wire.encode_framed(0, 0, 0, b"")
        + zs_wire.encode_framed(1, 1, -(2**63), b"x")
        + zs_wire.encode_framed(1, 1, 2**63 - 1, b"x")
    )
    frames, _ = deframe(data)
    assert [(f.stream_id, f.seq, f.ts_ns) for f in frames] == [
        (4294967295, 4294967295, -1),
        (0, 0, 0),
        (1, 1, -(2**63)),
        (1, 1, 2**63 - 1),
    ]


def test_frame_is_read_only_and_not_constructible(deframe):
    frame = deframe(zs_wire.encode_framed(1, 2, 3, b"x"))[0][0]
    for name, value in [("seq", 1), ("stream_id", 1), ("ts_ns", 1), ("payload", b"")]:
        with pytest.raises(AttributeError):
            setattr(frame, name, value)
    with pytest.raises(AttributeError):
        frame.anything_else = 1
    with pytest.raises(TypeError):
        type(frame)()


class _PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.py_object),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_PyBUF_SIMPLE = 0
_PyBUF_WRITABLE = 1
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]


def buffer_address(obj, flags=_PyBUF_SIMPLE):
    """Address of obj's exported bytes; raises what the buffer protocol raises."""
    view = _PyBuffer()
    _get_buffer(obj, ctypes.byref(view), flags)
    try:
        return view.buf
    finally:
        _release_buffer(ctypes.byref(view))


@pytest.mark.device
def test_payload_is_a_zero_copy_read_only_view_of_the_frame(deframe):
    frame = deframe(zs_wire.encode_framed(1, 2, 3, b"\x00payload\x00"))[0][0]
    view = frame.payload
    assert view.obj is frame
    assert view.readonly and view.format == "B" and view.itemsize == 1 and view.ndim == 1
    assert bytes(view) == b"\x00payload\x00" == bytes(memoryview(frame))
    assert buffer_address(view) == buffer_address(frame.payload) == buffer_address(frame)
    with pytest.raises(BufferError):
        buffer_address(frame, _PyBUF_WRITABLE)


def test_empty_payload_gives_a_valid_empty_buffer(deframe):
    frame = deframe(zs_wire.encode_framed(1, 2, 3, b""))[0][0]
    assert bytes(frame) == b""
    assert len(frame.payload) == 0 and frame.payload.shape == (0,)
    assert buffer_address(frame) != 0


@pytest.mark.device
def test_view_outlives_every_other_reference(deframe):
    frames, _ = deframe(zs_wire.encode_framed(1, 2, 3, b"kept alive"))
    view = frames[0].payload
    del frames
    gc.collect()
    assert bytes(view) == b"kept alive"


# Frames decoded together share blocks and count themselves on them: each
# keeps its bytes until it goes, whichever of its neighbours went before it,
# in whatever order and on whatever thread, the freed memory meanwhile
# handed out again. The table mixes sizes so that frames of several blocks
# interleave.
@pytest.mark.parametrize("sizes", [[8], [8, 300], [1, 700, 40, 5000], [0, 64]], ids=str)
def test_frames_sharing_a_block_keep_their_bytes_until_each_goes(deframe, sizes):
    payloads = [bytes((seq * 13 + i) & 0xFF for i in range(sizes[seq % len(sizes)])) for seq in range(400)]
    frames, _ = deframe(b"".join(zs_wire.encode_framed(1, seq, 0, p) for seq, p in enumerate(payloads)))
    assert len(frames) == len(payloads)
    order = list(range(len(frames)))
    random.Random(7).shuffle(order)
    kept = dict(enumerate(frames))
    del frames
    rounds = [order[i::4] for i in range(4)]
    for doomed in rounds[:-1]:
        threads = [threading.Thread(target=lambda part=doomed[t::3]: [kept.pop(seq) for seq in part])
                   for t in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        gc.collect()
        reuse = [bytes([0xEE]) * size for size in (8, 64, 300, 700, 5000) for _ in range(50)]
        assert all(bytes(frame.payload) == payloads[seq] for seq, frame in kept.items())
        del reuse
    assert sorted(kept) == sorted(rounds[-1])


def test_extraction_runs_without_the_interpreter_lock(deframe):
    data = zs_wire.make_capture(1, 64) * 200_000
    ran, (frames, consumed) = gil_probe.other_thread_ran_during(lambda: deframe(data))
    assert ran
    assert consumed == len(data) and len(frames) == 200_000


def test_a_flood_of_bad_segments_prints_a_few_lines_and_counts_the_rest():
    # One bad segment per two input bytes; every one is either printed or
    # counted in the summary written at exit, and the output stays small.
    code = "import _creader; _creader.deframe(b'\\x01\\x00' * 500000)"
    started = time.monotonic()
    err = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60).stderr
    # Five lines and a summary per second at most; a slow build (sanitizers,
    # a loaded machine) spans more than one second.
    seconds = int(time.monotonic() - started) + 1
    lines = err.splitlines()
    assert len(lines) <= 6 * seconds, err[:2000]
    printed = lines.count("zentha-schema: frame decode dropped: frame_too_short")
    summaries = [re.fullmatch(r'zentha-schema: suppressed (\d+) more "frame decode dropped" lines', line) for line in lines]
    suppressed = sum(int(m.group(1)) for m in summaries if m)
    assert printed >= 1 and printed + suppressed == 500000
    assert printed + sum(1 for m in summaries if m) == len(lines)


@pytest.mark.parametrize("module, init", [(_creader, "PyInit__creader"), (creader._native, "PyInit__native")])
def test_each_extension_module_exports_its_init_function_only(module, init):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == [init]


def test_a_global_library_with_its_own_nanopb_does_not_replace_ours(tmp_path):
    # A library loaded with RTLD_GLOBAL that defines pb_decode_ex (failing
    # every decode) must not be what our frame decoder calls.
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    source = tmp_path / "impostor.c"
    source.write_text("int pb_decode_ex(void *s, const void *f, void *d, unsigned int fl) { return 0; }\n")
    library = tmp_path / "libimpostor.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    frame = zs_wire.encode_framed(1, 2, 3, b"abc")
    code = (
        "import ctypes, sys; ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL); import _creader; "
        "frames, _ = _creader.deframe(bytes.fromhex(sys.argv[2])); print(len(frames))"
    )
    result = subprocess.run([sys.executable, "-c", code, str(library), frame.hex()], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "1", result.stderr
