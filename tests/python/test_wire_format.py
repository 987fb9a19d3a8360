"""docs/wire-format.md against the codec: every table in it is read from the
page and checked against the encoder, both decoders, tools/zs_wire.py and
peers (the `cobs` package, Google's protobuf runtime), so that an edited number
fails here rather than in a host someone writes from the page."""

import functools
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pytest
from cobs import cobs
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, timestamp_pb2

import _creader
import creader
import zs_wire

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "wire-format.md"
NS_PER_S = 1_000_000_000


def doc_tables():
    """Every table in the page: (column names, rows as dicts), cells without backticks."""
    tables = []
    lines = DOC.read_text(encoding="utf-8").splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.startswith("|") and lines[i + 1].startswith("|---"):
            columns = [cell.strip() for cell in line.strip("|").split("|")]
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                cells = [cell.strip().strip("`") for cell in row.strip("|").split("|")]
                rows.append(dict(zip(columns, cells, strict=True)))
            tables.append((columns, rows))
    return tables


def doc_table(*columns):
    [rows] = [rows for found, rows in doc_tables() if found == list(columns)]
    assert rows
    return rows


def doc_bytes(cell):
    """Hex as the page writes it: '(empty)', or hex and runs such as '55×241'."""
    if cell == "(empty)":
        return b""
    out = bytearray()
    for token in cell.split():
        run = re.fullmatch(r"([0-9a-f]{2})×(\d+)", token)
        out += bytes.fromhex(run[1]) * int(run[2]) if run else bytes.fromhex(token)
    return bytes(out)


def doc_values(*columns):
    """A two-column table (name, value) as a dict."""
    return {row[columns[0]]: row[columns[1]] for row in doc_table(*columns)}


def leading_int(cell):
    return int(re.match(r"-?(0x[0-9A-Fa-f]+|\d+)", cell)[0], 0)


def crc_parameters():
    params = doc_values("Parameter", "Value")
    yes_no = {"yes": True, "no": False}
    byte_order = {"low byte first": "little", "high byte first": "big"}
    return {
        "width": int(params["width"]),
        "poly": int(params["polynomial"], 0),
        "init": int(params["initial value"], 0),
        "refin": yes_no[params["reflect input"]],
        "refout": yes_no[params["reflect output"]],
        "xorout": int(params["final XOR"], 0),
        "check": int(params['check ("123456789")'], 0),
        "byteorder": byte_order[params["byte order on the line"]],
    }


def reflect(value, bits):
    return int(f"{value:0{bits}b}"[::-1], 2)


def generic_crc(data, width, poly, init, refin, refout, xorout, **_):
    """A bit-at-a-time CRC in the usual parameterised model."""
    mask, top = (1 << width) - 1, 1 << (width - 1)
    reg = init
    for byte in data:
        reg ^= (reflect(byte, 8) if refin else byte) << (width - 8)
        for _ in range(8):
            reg = ((reg << 1) ^ poly) & mask if reg & top else (reg << 1) & mask
    return (reflect(reg, width) if refout else reg) ^ xorout


def frame_with_crc(body):
    """body followed by its CRC, computed from the page's parameters."""
    params = crc_parameters()
    return body + generic_crc(body, **params).to_bytes(params["width"] // 8, params["byteorder"])


def vectors():
    rows = doc_table("Case", "stream_id", "seq", "ts_ns", "payload", "header", "CRC", "line bytes")
    return [pytest.param({
        "stream_id": int(row["stream_id"]), "seq": int(row["seq"]), "ts_ns": int(row["ts_ns"]),
        "payload": doc_bytes(row["payload"]), "header": doc_bytes(row["header"]),
        "crc": int(row["CRC"], 0), "line": doc_bytes(row["line bytes"]),
    }, id=row["Case"]) for row in rows]


def rejected_segments():
    rows = doc_table("Case", "frame", "line bytes", "rejected as")
    return [pytest.param(None if row["frame"] == "—" else doc_bytes(row["frame"]), doc_bytes(row["line bytes"]),
                         row["rejected as"], id=row["Case"]) for row in rows]


def fields(frame):
    return frame.stream_id, frame.seq, frame.ts_ns, bytes(frame)


def decode_both(line):
    """The frames of line as both decoders see them; each must consume it all."""
    decoded = []
    for deframe in (creader.deframe, _creader.deframe):
        frames, consumed = deframe(line)
        assert consumed == len(line)
        decoded.append([fields(f) for f in frames])
    assert decoded[0] == decoded[1]
    return decoded[0]


@functools.cache
def header_class_from_doc():
    """Header built from the page's schema table, on Google's real Timestamp."""
    types = {"uint32": descriptor_pb2.FieldDescriptorProto.TYPE_UINT32}
    pool = descriptor_pool.DescriptorPool()
    timestamp_file = descriptor_pb2.FileDescriptorProto()
    timestamp_pb2.DESCRIPTOR.CopyToProto(timestamp_file)
    pool.Add(timestamp_file)
    header_file = descriptor_pb2.FileDescriptorProto(
        name="header_from_doc.proto", package="zentha_schema.v1.wire", syntax="proto3",
        dependency=[timestamp_file.name])
    message = header_file.message_type.add(name="Header")
    for row in doc_table("Message", "Field", "Number", "Type", "Wire type"):
        if row["Message"] != "Header":
            continue
        field = message.field.add(name=row["Field"], number=int(row["Number"]),
                                  label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
        if row["Type"] in types:
            field.type = types[row["Type"]]
        else:
            field.type = descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE
            field.type_name = "." + row["Type"]
    pool.Add(header_file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("zentha_schema.v1.wire.Header"))


def test_the_crc_parameters_give_the_stated_check_value():
    params = crc_parameters()
    assert generic_crc(b"123456789", **params) == params["check"]


@pytest.mark.parametrize("vector", vectors())
def test_vector_matches_the_encoders_and_decodes_back(vector):
    v = vector
    args = (v["stream_id"], v["seq"], v["ts_ns"], v["payload"])
    assert creader.encode(*args) == v["line"]
    assert zs_wire.encode_framed(*args) == v["line"]
    assert v["line"].index(0) == len(v["line"]) - 1

    frame = cobs.decode(v["line"][:-1])
    params = crc_parameters()
    assert generic_crc(frame[:-2], **params) == v["crc"]
    assert frame == frame_with_crc(bytes([len(v["header"])]) + v["header"] + v["payload"])

    assert decode_both(v["line"]) == [args]


@pytest.mark.parametrize("vector", vectors())
def test_vector_header_parses_with_google_protobuf_from_the_doc_schema(vector):
    v = vector
    header = header_class_from_doc().FromString(v["header"])
    assert (header.stream_id, header.seq) == (v["stream_id"], v["seq"])
    assert header.HasField("timestamp")  # the encoder always writes it
    seconds, nanos = header.timestamp.seconds, header.timestamp.nanos
    ts_ns = v["ts_ns"]
    truncated_toward_zero = -(-ts_ns // NS_PER_S) if ts_ns < 0 else ts_ns // NS_PER_S
    assert (seconds, nanos) == (truncated_toward_zero, ts_ns - truncated_toward_zero * NS_PER_S)
    timestamp = timestamp_pb2.Timestamp.FromString(header.timestamp.SerializeToString())
    if nanos < 0:
        with pytest.raises(ValueError, match="Timestamp is not valid"):
            timestamp.ToNanoseconds()
    else:
        assert timestamp.ToNanoseconds() == v["ts_ns"]


def code_bytes(line):
    """The COBS code bytes of one frame's line bytes, in order."""
    codes, at = [], 0
    while line[at]:
        codes.append(line[at])
        at += line[at]
    return codes


def test_the_vectors_cover_the_cases_a_host_gets_wrong():
    rows = [param.values[0] for param in vectors()]
    assert any(not v["payload"] for v in rows)
    assert any(v["ts_ns"] == 0 for v in rows)
    assert any(v["ts_ns"] < 0 for v in rows)
    assert any(v["stream_id"] == v["seq"] == 2**32 - 1 for v in rows)
    assert any(0 in v["payload"] for v in rows)
    assert any(0xFF in code_bytes(v["line"])[:-1] for v in rows)
    assert any(code_bytes(v["line"])[-1] == 0xFF for v in rows)


def test_a_final_full_block_decodes_with_or_without_a_code_byte_after_it():
    ends_full = [param.values[0] for param in vectors() if code_bytes(param.values[0]["line"])[-1] == 0xFF]
    assert ends_full
    for v in ends_full:
        expected = [(v["stream_id"], v["seq"], v["ts_ns"], v["payload"])]
        assert decode_both(v["line"][:-1] + b"\x01\x00") == expected


def test_the_stuffing_table():
    for row in doc_table("Input", "Stuffed"):
        raw, stuffed = doc_bytes(row["Input"]), doc_bytes(row["Stuffed"])
        assert zs_wire.cobs_encode(raw) == stuffed, row
        assert cobs.encode(raw) == stuffed, row
        assert cobs.decode(stuffed) == raw, row
        assert 0 not in stuffed
        if raw:
            assert len(stuffed) <= len(raw) + 1 + (len(raw) - 1) // 254


def test_the_timestamp_rows_are_googles_timestamp():
    kinds = {"int64": descriptor_pb2.FieldDescriptorProto.TYPE_INT64,
             "int32": descriptor_pb2.FieldDescriptorProto.TYPE_INT32}
    rows = [row for row in doc_table("Message", "Field", "Number", "Type", "Wire type") if row["Message"] == "Timestamp"]
    assert {row["Field"] for row in rows} == {f.name for f in timestamp_pb2.Timestamp.DESCRIPTOR.fields}
    for row in rows:
        field = timestamp_pb2.Timestamp.DESCRIPTOR.fields_by_name[row["Field"]]
        assert (field.number, field.type) == (int(row["Number"]), kinds[row["Type"]])


def test_each_wire_type_is_the_one_its_type_has():
    varint_types = {"uint32", "int32", "int64"}
    for row in doc_table("Message", "Field", "Number", "Type", "Wire type"):
        assert leading_int(row["Wire type"]) == (0 if row["Type"] in varint_types else 2), row


@pytest.mark.parametrize("row", doc_table("Case", "header", "stream_id", "seq", "ts_ns"), ids=lambda row: row["Case"])
def test_other_encoders_headers_decode(row):
    header = doc_bytes(row["header"])
    line = cobs.encode(frame_with_crc(bytes([len(header)]) + header + b"p")) + b"\x00"
    expected = (int(row["stream_id"]), int(row["seq"]), int(row["ts_ns"]), b"p")
    assert decode_both(line) == [expected]


@pytest.mark.parametrize("frame, line, reason", rejected_segments())
def test_a_rejected_segment_leaves_its_neighbours_alone(frame, line, reason):
    if frame is not None:
        assert cobs.encode(frame) + b"\x00" == line
    before, after = creader.encode(1, 1, 1, b"before"), creader.encode(2, 2, 2, b"after")
    assert decode_both(before + line + after) == [(1, 1, 1, b"before"), (2, 2, 2, b"after")]


@pytest.mark.parametrize("frame, line, reason", rejected_segments())
def test_a_rejected_segment_is_reported_with_the_stated_reason(frame, line, reason):
    # A process of its own: diagnostics are rate-limited process-wide.
    script = f"import _creader; assert _creader.deframe({line!r}) == ([], {len(line)})"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True)
    [diagnostic] = result.stderr.splitlines()
    expected = "zentha-schema: COBS decode failed (" if reason == "COBS decode failed" else \
        f"zentha-schema: frame decode dropped: {reason}"
    assert diagnostic.startswith(expected), diagnostic


def test_the_header_limits():
    limits = doc_values("Limit", "Value")
    encoder_max = leading_int(limits["header, as the encoder writes it"])
    u32_max = 2**32 - 1
    lengths = {cobs.decode(creader.encode(s, q, t, b"")[:-1])[0]
               for s in (0, 1, u32_max) for q in (0, u32_max)
               for t in (0, -1, 1, 2**63 - 1, -(2**63), -NS_PER_S - 1)}
    assert max(lengths) == encoder_max

    length_byte_max = leading_int(limits["header, as the length byte allows"])
    assert length_byte_max == 0xFF  # all that one length byte can say
    # stream_id 5, then an unknown length-delimited field (5) filling the rest
    # behind its two-byte length.
    filler = length_byte_max - 5
    assert 0x80 <= filler < 0x4000
    header = b"\x08\x05\x2a" + bytes([filler & 0x7F | 0x80, filler >> 7]) + b"a" * filler
    assert len(header) == length_byte_max
    line = cobs.encode(frame_with_crc(bytes([len(header)]) + header + b"p")) + b"\x00"
    assert decode_both(line) == [(5, 0, 0, b"p")]


def test_the_frame_and_payload_limits():
    limits = doc_values("Limit", "Value")
    stuffed_max = leading_int(limits["frame on the line, stuffed, before its delimiter"])
    # All zeros: no full block, so stuffing adds exactly one byte to the
    # 5 + payload bytes of a frame with header 1a 00.
    fitting = bytes(stuffed_max - 6)
    assert len(creader.encode(0, 0, 0, fitting)) - 1 == stuffed_max
    with pytest.raises(ValueError, match=str(stuffed_max)):
        creader.encode(0, 0, 0, fitting + b"\x00")

    # The longest header and a payload without zeros stuff the longest.
    payload_max = leading_int(limits["payload that always fits, whatever the header"])
    longest_header = (2**32 - 1, 2**32 - 1, -(2**63))
    assert len(creader.encode(*longest_header, b"\x55" * payload_max)) - 1 <= stuffed_max
    with pytest.raises(ValueError, match=str(stuffed_max)):
        creader.encode(*longest_header, b"\x55" * (payload_max + 1))


def random_frame_fields(rng):
    """Numbers where varints change length or sign, and payloads where stuffing blocks end."""
    def number(bits, signed):
        edges = [0, 1, 127, 128, 2**(bits - 1) - 1, 2**bits - 1]
        value = rng.choice(edges) if rng.random() < 0.5 else rng.getrandbits(rng.randint(1, bits))
        value &= 2**bits - 1
        return value - 2**bits if signed and value >= 2**(bits - 1) else value
    size = rng.choice([0, 1, 200, 240, 250, 251, 252, 253, 254, 255, 508, rng.randint(0, 1100)])
    zero_one_in = rng.choice([1, 2, 16, 256, 10**9])
    payload = bytes(0 if rng.randrange(zero_one_in) == 0 else rng.randint(1, 255) for _ in range(size))
    return number(32, False), number(32, False), number(64, True), payload


def test_encode_writes_what_protobuf_and_the_cobs_package_write():
    import binascii
    import random
    rng = random.Random(1234)
    header_class = header_class_from_doc()

    def with_crc(body):
        # The page's CRC, computed by the standard library for speed.
        return body + binascii.crc_hqx(body, 0xFFFF).to_bytes(2, "little")
    assert with_crc(b"\x01\x02\x03" * 100) == frame_with_crc(b"\x01\x02\x03" * 100)

    for _ in range(3000):
        stream_id, seq, ts_ns, payload = random_frame_fields(rng)
        seconds = -(-ts_ns // NS_PER_S) if ts_ns < 0 else ts_ns // NS_PER_S
        header = header_class(stream_id=stream_id, seq=seq)
        header.timestamp.seconds = seconds
        header.timestamp.nanos = ts_ns - seconds * NS_PER_S
        header.timestamp.SetInParent()  # present even when zero, as the encoder writes it
        header_bytes = header.SerializeToString()
        expected = cobs.encode(with_crc(bytes([len(header_bytes)]) + header_bytes + payload)) + b"\x00"
        assert creader.encode(stream_id, seq, ts_ns, payload) == expected, (stream_id, seq, ts_ns, len(payload))


# A host in C written from the page (wire_host.c), on a port that starts as the
# system opens one: echo, canonical mode and software flow control on.
HOST_C = pathlib.Path(__file__).with_name("wire_host.c")
AWKWARD_PAYLOAD = bytes([0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x15, 0x17, 0x1A, 0x1C, 0x7F, 0x00, 0xFF])


def build_c_host(directory, *defines):
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("needs a C compiler")
    program = directory / "wire_host"
    subprocess.run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", *defines, "-o", str(program), str(HOST_C)],
                   check=True, timeout=120)
    return program


@pytest.fixture
def cooked_port_pair(tmp_path):
    """Two linked terminals: the link's end raw, the host's end as the system opens a port."""
    if shutil.which("socat") is None:
        pytest.skip("needs socat")
    device, host = tmp_path / "device", tmp_path / "host"
    socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={device}",
                              f"pty,link={host},echo=1,icanon=1,ixon=1,ixoff=0,icrnl=1,isig=1"],
                             stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not (device.exists() and host.exists()):
            assert time.monotonic() < deadline and socat.poll() is None, "socat made no terminals"
            time.sleep(0.02)
        yield device, host
    finally:
        socat.terminate()
        socat.wait(timeout=10)


def frames_within(link, wanted, seconds=10):
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < wanted and time.monotonic() < deadline:
        got += link.frames(0.1)
    return got


def test_a_c_host_written_from_the_page_talks_both_ways(tmp_path, cooked_port_pair):
    program = build_c_host(tmp_path)
    device, host_port = cooked_port_pair
    with creader.open(str(device)) as link:
        assert link.wait_up(10)
        host = subprocess.Popen([str(program), str(host_port)], stdout=subprocess.PIPE, text=True)
        try:
            [first] = frames_within(link, 1)
            assert (first.stream_id, first.seq, first.ts_ns, bytes(first.payload)) == (
                1, 4294967295, -1_500_000_000, AWKWARD_PAYLOAD)
            link.send(AWKWARD_PAYLOAD, stream_id=9, seq=7, ts_ns=-1)  # holds 13 (XOFF) for the host to take
            out, _ = host.communicate(timeout=10)
        finally:
            host.kill()
        assert host.returncode == 0
        assert out == f"9 7 -1 {AWKWARD_PAYLOAD.hex()}\n"
        after = frames_within(link, 1)
        assert [(f.stream_id, bytes(f.payload)) for f in after] == [(2, b"after")], "nothing echoed back"
