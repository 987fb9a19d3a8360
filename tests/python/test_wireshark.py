"""The Wireshark dissectors, the Lua one and the compiled plugin, run by
Debian's tshark over recordings, over every case docs/wire-format.md gives and
over thousands of random headers, against what the receiver reads, and over
garbage that must not bring tshark down."""

import binascii
import os
import random
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest
from cobs import cobs

import creader
from creader._pcapng import PcapngWriter
from test_recording import numbered_frame
from test_wire_format import doc_bytes, doc_table

FIELDS = ["frame.time_epoch", "creader.stream_id", "creader.seq", "creader.ts_ns", "creader.payload_len",
          "creader.crc_ok", "creader.error", "frame.packet_flags_crc_error", "frame.packet_flags_symbol_error"]


# Wireshark loads no personal plugins when run as root (its real or effective
# user or group id 0): as root, tshark runs as an ordinary user of a user
# namespace of its own, still with root's access to the files.
AS_USER = ["unshare", "--user", "--map-user=1000", "--map-group=1000"] if os.geteuid() == 0 else []


@dataclass
class Dissector:
    """How tshark runs with one of the dissectors loaded: its options and its HOME."""
    name: str
    options: list[str]
    home: Path
    env: dict[str, str] | None = None

    def tshark(self, *args, timeout=60):
        env = {**os.environ, "HOME": str(self.home), **(self.env or {})}
        return subprocess.run([*AS_USER, "tshark", *self.options, *args], capture_output=True, text=True,
                              timeout=timeout, env=env)


def run_build_plugin(env):
    """`creader wireshark --build-plugin` run in the environment ``env``."""
    return subprocess.run([sys.executable, "-m", "creader", "wireshark", "--build-plugin"], capture_output=True,
                          text=True, timeout=120, env=env)


def build_plugin(home, **env):
    """`creader wireshark --build-plugin` run with HOME ``home`` (and ``env``): the plugin's path."""
    if shutil.which("pkg-config") is None or subprocess.run(["pkg-config", "--exists", "wireshark"]).returncode:
        pytest.skip("no Wireshark headers to build the plugin against (Debian: libwireshark-dev)")
    built = run_build_plugin({**os.environ, "HOME": str(home), **env})
    assert built.returncode == 0, built.stderr
    path = Path(built.stdout.splitlines()[0])
    assert path.is_file() and path.is_relative_to(home / ".local" / "lib" / "wireshark" / "plugins"), path
    return path


def loaded_plugin(home, **env):
    """A Dissector for the plugin built into the personal plugin folder of ``home``, checked loaded."""
    if AS_USER and subprocess.run([*AS_USER, "true"], capture_output=True).returncode != 0:
        pytest.skip("tshark run as root loads no personal plugins, and this system makes no user namespace "
                    "to run it as another user")
    build_plugin(home, **env)
    plugin = Dissector("plugin", [], home, env)
    # Its protocols rather than its plugins: tshark -G plugins hangs with AddressSanitizer preloaded.
    listed = plugin.tshark("-G", "protocols")
    assert listed.returncode == 0 and "creader framed message\tCREADER\tcreader" in listed.stdout.splitlines(), \
        listed.stderr
    return plugin


def lua_dissector(home):
    """A Dissector for the Lua one, at the path `creader wireshark` prints on its first line."""
    shown = subprocess.run([sys.executable, "-m", "creader", "wireshark"], capture_output=True, text=True, check=True)
    path = shown.stdout.splitlines()[0]
    assert path.endswith("creader.lua") and "lua_script:" in shown.stdout
    return Dissector("lua", ["-X", f"lua_script:{path}"], home)


@pytest.mark.parametrize("broken, message", [
    ("compiler", "no C compiler found"),
    ("pkg-config", "pkg-config not found"),
    ("headers", "apt-get install libwireshark-dev"),
    ("compiling", "compiling the dissector failed"),
])
def test_building_the_plugin_without_what_it_needs_says_what_is_missing(tmp_path, broken, message):
    env = {**os.environ, "HOME": str(tmp_path)}
    if broken == "compiler":
        env["CC"] = str(tmp_path / "no-such-cc")
    elif broken == "pkg-config":
        env["PKG_CONFIG"] = str(tmp_path / "no-such-pkg-config")
    elif broken == "headers":
        env["PKG_CONFIG_LIBDIR"] = env["PKG_CONFIG_PATH"] = str(tmp_path)
    else:
        env["CFLAGS"] = f"-include {tmp_path / 'no-such-header.h'}"
    built = run_build_plugin(env)
    assert built.returncode == 1 and message in built.stderr, built.stderr
    plugins = tmp_path / ".local" / "lib" / "wireshark" / "plugins"
    assert not plugins.exists() or not any(path.is_file() for path in plugins.rglob("*"))


@pytest.fixture(scope="module", params=["lua", "plugin"])
def dissector(request, tmp_path_factory):
    """tshark with the Lua dissector or with the compiled one that `creader wireshark --build-plugin`
    installs; each with a HOME of its own."""
    home = tmp_path_factory.mktemp(f"home-{request.param}")
    return loaded_plugin(home) if request.param == "plugin" else lua_dissector(home)


def tshark_fields(dissector, recording):
    """One dict per packet, as tshark's field output shows it."""
    result = dissector.tshark("-r", str(recording), "-T", "fields", "-E", "occurrence=l",
                              *[arg for field in FIELDS for arg in ("-e", field)])
    assert result.returncode == 0 and "Lua" not in result.stderr, result.stderr
    return [dict(zip(FIELDS, line.split("\t"), strict=True)) for line in result.stdout.splitlines()]


def shown(frame):
    return {"creader.stream_id": str(frame.stream_id), "creader.seq": str(frame.seq),
            "creader.ts_ns": str(frame.ts_ns), "creader.payload_len": str(len(bytes(frame))),
            "creader.crc_ok": "1", "creader.error": ""}


def test_tshark_shows_every_recorded_frame_and_marks_corrupt_segments(tmp_path, dissector):
    frames = [creader.Frame(2**32 - 1, 2**32 - 1, -(2**63), b"", rx_ns=1_700_000_000_000_000_001),
              creader.Frame(0, 0, 2**63 - 1, b"\x00" * 300, rx_ns=1_700_000_000_000_000_002)]
    frames += [numbered_frame(i) for i in range(50)]
    path = tmp_path / "run.pcapng"
    with creader.Recorder(path) as recorder:
        recorder.write_all(frames)
        recorder.event("decode_errors", count=1, data=bytes.fromhex("03021a03454e"), rx_ns=7)  # CRC changed
        recorder.event("decode_errors", count=1, data=bytes.fromhex("050102"), rx_ns=8)  # code byte past the end
        recorder.event("down", "hung up", rx_ns=9)
    packets = tshark_fields(dissector, path)
    assert len(packets) == len(frames) + 3
    for packet, frame in zip(packets, frames):
        assert {k: packet[k] for k in shown(frame)} == shown(frame)
        seconds, nanos = divmod(frame.rx_ns, 10**9)
        assert packet["frame.time_epoch"] == f"{seconds}.{nanos:09d}"
    crc_changed, unstuffable, event = packets[len(frames):]
    assert (crc_changed["creader.crc_ok"], crc_changed["creader.error"]) == ("0", "crc_mismatch")
    assert (crc_changed["frame.packet_flags_crc_error"], crc_changed["frame.packet_flags_symbol_error"]) == ("1", "0")
    assert (unstuffable["creader.error"], unstuffable["frame.packet_flags_symbol_error"]) == ("COBS decode failed", "1")
    assert event["creader.stream_id"] == "" and event["frame.time_epoch"] == "0.000000009"


def line_bytes(header, payload=b""):
    frame = bytes([len(header)]) + header + payload
    return cobs.encode(frame + binascii.crc_hqx(frame, 0xFFFF).to_bytes(2, "little")) + b"\0"


def test_tshark_reads_every_case_of_the_wire_format_page(tmp_path, dissector):
    vectors = doc_table("Case", "stream_id", "seq", "ts_ns", "payload", "header", "CRC", "line bytes")
    foreign = doc_table("Case", "header", "stream_id", "seq", "ts_ns")
    rejected = doc_table("Case", "frame", "line bytes", "rejected as")
    cases = [(doc_bytes(row["line bytes"]), row, len(doc_bytes(row["payload"]))) for row in vectors]
    cases += [(line_bytes(doc_bytes(row["header"])), row, 0) for row in foreign]
    path = tmp_path / "cases.pcapng"
    with open(path, "wb") as file:
        writer = PcapngWriter(file, "test")
        for data, _, _ in cases:
            writer.write_packet(1, data)
        for row in rejected:
            writer.write_packet(1, doc_bytes(row["line bytes"]))
    packets = tshark_fields(dissector, path)
    assert len(packets) == len(cases) + len(rejected)
    for packet, (_, row, payload_len) in zip(packets, cases):
        assert (packet["creader.stream_id"], packet["creader.seq"], packet["creader.ts_ns"],
                packet["creader.payload_len"], packet["creader.crc_ok"]) == (
            row["stream_id"], row["seq"], row["ts_ns"], str(payload_len), "1"), row["Case"]
    for packet, row in zip(packets[len(cases):], rejected):
        assert packet["creader.error"] == row["rejected as"], row["Case"]
        assert packet["creader.stream_id"] == "", row["Case"]


# The receiver against the dissector, header by header. Headers are made from
# pieces that reach every rule of the receiver's protobuf decoder (padded and
# over-long varints, int32 and int64 wrapping, unknown and malformed fields,
# repeated and merged fields), then some are mutated at random; frames are
# mostly given a correct CRC, so that the header parser is what decides.

def varint(value, pad=0):
    """Protobuf's base-128 form of ``value`` mod 2**64, with ``pad`` extra zero groups."""
    value %= 2**64
    groups = []
    while True:
        groups.append(value & 0x7F)
        value >>= 7
        if not value:
            break
    groups += [0] * pad
    return bytes([group | 0x80 for group in groups[:-1]] + [groups[-1]])


INT32_EDGES = [0, 1, -1, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**32 - 1, 2**32, 2**32 + 5]
INT64_EDGES = [0, 1, -1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 10**18, -(10**18)]


def random_value(rng):
    return rng.choice([rng.choice(INT32_EDGES + INT64_EDGES), rng.getrandbits(rng.choice([7, 14, 31, 32, 33, 63, 64])),
                       -rng.getrandbits(rng.choice([7, 31, 32, 63]))])


def random_varint(rng):
    """A varint of a random value, sometimes padded past ten bytes, sometimes a tenth byte above 1."""
    roll = rng.random()
    if roll < 0.1:  # ten bytes whose last holds more than bit 63
        return bytes([rng.randrange(0x80, 0x100) for _ in range(9)] + [rng.randrange(0, 0x100)])
    value = random_value(rng)
    pad = rng.choice([0, 0, 0, 1, 3, 5, 9]) if roll < 0.3 else 0
    return varint(value, pad)


def key(number, wire_type, rng):
    """A field key; now and then a padded one, or one with bit 31 set written as a negative int32."""
    encoded = varint(number << 3 | wire_type, pad=rng.choice([0, 0, 0, 0, 1, 4]))
    if rng.random() < 0.03:
        encoded = varint(-(2**31) + (number << 3 | wire_type))
    return encoded


def length_prefixed(body, rng):
    length = len(body) + rng.choice([0] * 12 + [-1, 1, 2])
    return varint(max(length, 0), pad=rng.choice([0] * 8 + [1, 4])) + body


def random_timestamp(rng):
    body = b""
    for _ in range(rng.choice([0, 1, 2, 2, 2, 3])):
        pick = rng.random()
        if pick < 0.4:
            body += key(1, 0, rng) + random_varint(rng)
        elif pick < 0.8:
            body += key(2, 0, rng) + random_varint(rng)
        else:
            body += random_unknown_field(rng)
    return body


def random_unknown_field(rng):
    number = rng.choice([0, 4, 5, 15, 16, 2047, 2**29 - 1])
    wire_type = rng.choice([0, 0, 1, 2, 2, 5, 3, 4, 6, 7])
    value = {0: lambda: random_varint(rng), 1: lambda: rng.randbytes(rng.choice([8, 8, 5])),
             2: lambda: length_prefixed(rng.randbytes(rng.randrange(4)), rng),
             5: lambda: rng.randbytes(rng.choice([4, 4, 2]))}.get(wire_type, lambda: b"")()
    return key(number, wire_type, rng) + value


def random_header(rng):
    header = b""
    for _ in range(rng.choice([0, 1, 2, 3, 3, 4, 5])):
        pick = rng.random()
        if pick < 0.25:
            header += key(1, 0 if rng.random() < 0.95 else rng.choice([1, 2, 5]), rng) + random_varint(rng)
        elif pick < 0.5:
            header += key(2, 0 if rng.random() < 0.95 else rng.choice([1, 2, 5]), rng) + random_varint(rng)
        elif pick < 0.85:
            wire_type = 2 if rng.random() < 0.95 else 0
            header += key(3, wire_type, rng) + length_prefixed(random_timestamp(rng), rng)
        else:
            header += random_unknown_field(rng)
    return header


def mutated(rng, header):
    header = bytearray(header)
    for _ in range(rng.choice([1, 1, 2, 4])):
        at = rng.randrange(len(header) + 1)
        roll = rng.random()
        if roll < 0.4 and header:
            header[min(at, len(header) - 1)] = rng.randrange(256)
        elif roll < 0.7:
            header.insert(at, rng.randrange(256))
        elif header:
            del header[min(at, len(header) - 1)]
    return bytes(header)


def frame_bytes(header, payload, crc_ok=True, length_byte=None):
    frame = bytes([len(header) if length_byte is None else length_byte]) + header + payload
    crc = binascii.crc_hqx(frame, 0xFFFF) ^ (0 if crc_ok else 0x0100)
    return frame + crc.to_bytes(2, "little")


def differential_cases(count, seed=20):
    """Line bytes (stuffed, delimited): real frames, random and mutated headers, and broken frames."""
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        payload = rng.randbytes(rng.choice([0, 1, 5, 64, 300]))
        roll = rng.random()
        if roll < 0.1:
            frame = creader.encode(rng.getrandbits(32), rng.getrandbits(32), rng.getrandbits(64) - 2**63, payload)
            lines.append(frame)
            continue
        header = random_header(rng)
        if roll < 0.5:
            header = mutated(rng, header)
        elif roll < 0.55:
            header = rng.randbytes(rng.randrange(40))
        header = header[:255]
        if roll > 0.97:  # not every frame reaches the header parser
            frame = rng.choice([frame_bytes(header, payload, crc_ok=False),
                                frame_bytes(header, b"", length_byte=min(len(header) + rng.randrange(1, 4), 255)),
                                rng.randbytes(rng.randrange(3))])
        else:
            frame = frame_bytes(header, payload)
        lines.append(cobs.encode(frame) + b"\0")
    lines += [b"\x05\x01\x02\x00", b"\x03\x01\x01\x05\x00"]  # code bytes past the end
    # A zero inside: the receiver would have split these bytes into two segments.
    lines += [creader.encode(1, 2, 3, b"abcdef")[:5] + b"\0" + creader.encode(1, 2, 3, b"abcdef")[5:],
              b"\x00\x00", b"\x02\x00\x01\x00"]
    return lines


def receiver_fields(line):
    """What the receiver makes of one segment, in the dissector's field names (tshark's text): a
    packet's last byte is its delimiter when it is 0 (a corrupt segment is recorded without)."""
    segment = line[:-1] if line.endswith(b"\0") else line
    try:
        frame = cobs.decode(segment)
    except cobs.DecodeError:
        return {"creader.error": "COBS decode failed"}
    if len(frame) < 3:
        return {"creader.error": "frame_too_short"}
    if 1 + frame[0] + 2 > len(frame):
        return {"creader.error": "header_len_overflow"}
    payload_len = str(len(frame) - frame[0] - 3)
    if binascii.crc_hqx(frame[:-2], 0xFFFF) != int.from_bytes(frame[-2:], "little"):
        return {"creader.payload_len": payload_len, "creader.crc_ok": "0", "creader.error": "crc_mismatch"}
    frames, consumed = creader.deframe(segment + b"\0")
    assert consumed == len(segment) + 1
    if not frames:
        return {"creader.payload_len": payload_len, "creader.crc_ok": "1", "creader.error": "header_parse_error"}
    (decoded,) = frames
    return {"creader.stream_id": str(decoded.stream_id), "creader.seq": str(decoded.seq),
            "creader.ts_ns": str(decoded.ts_ns), "creader.payload_len": payload_len, "creader.crc_ok": "1",
            "creader.error": ""}


def test_the_dissector_reads_every_header_as_the_receiver_does(tmp_path, dissector):
    lines = differential_cases(6000)
    # Headers the receiver's decoder treats in its own way, each at least once.
    int32_wrap = b"\x1a\x06\x10" + varint(2**31 + 7)[:5]
    lines += [cobs.encode(frame_bytes(header, b"\x01")) + b"\0" for header in [
        b"\x1a\x06\x10" + varint(2**31),                           # nanos 2**31 wraps to -2**31
        b"\x1a\x07\x10" + varint(2**32 + 5),                       # nanos keeps its low 32 bits
        b"\x1a\x0b\x10" + varint(-(2**31) - 1),                    # below int32's range
        b"\x1a\x0b\x08" + b"\xff" * 9 + b"\x02",                   # a tenth varint byte above 1: rejected
        b"\x1a\x0b\x08" + b"\xff" * 9 + b"\x01",                   # a tenth byte of 1: seconds -1
        b"\x08" + b"\x80" * 9 + b"\x00",                           # stream_id 0 in ten bytes
        b"\x08" + b"\x80" * 10 + b"\x00",                          # eleven bytes: rejected
        int32_wrap,
        varint(1 << 3, pad=9) + b"\x05",                          # a key in ten bytes: stream_id 5
        varint(1 << 3, pad=10) + b"\x05",                         # a key in eleven: rejected
        # A varint cut by the header's end, a payload byte after it: rejected.
        b"\x08\x85", b"\x10\x85\x85", b"\x08\x85\x85\x85", b"\x10\x85\x85\x85\x85",
        b"\x1a\x02\x08\x85", b"\x1a\x03\x10\x85\x85", b"\x1a\x05\x08\x85\x85\x85\x85",
    ]]
    with open(tmp_path / "headers.pcapng", "wb") as file:
        writer = PcapngWriter(file, "test")
        for index, line in enumerate(lines):
            writer.write_packet(index, line)
    packets = tshark_fields(dissector, tmp_path / "headers.pcapng")
    assert len(packets) == len(lines)
    verdicts = {"accepted": 0, "header_parse_error": 0}
    for line, packet in zip(lines, packets):
        expected = receiver_fields(line)
        shown_fields = {name: packet[name] for name in expected}
        assert shown_fields == expected, f"line bytes {line.hex()}"
        error = expected["creader.error"]
        if error in ("", "header_parse_error"):
            verdicts["accepted" if not error else error] += 1
    # Both verdicts of the header parser are well represented, or the comparison above says little.
    assert min(verdicts.values()) > 1000, verdicts


# Garbage the way a broken peer, a bad cable or a damaged file makes it:
# random bytes, stuffed frames cut short or with bytes changed or zeros put in,
# code bytes run past the end, runs of empty and of full blocks, the largest
# length byte and packets up to 200,000 bytes. tshark must read every packet
# and show each as the receiver reads it; the compiled dissector is also run
# built with AddressSanitizer and UBSan over Wireshark's plain allocator, so
# that a read or write past a buffer ends tshark.

def garbage_lines(count, seed=5):
    rng = random.Random(seed)
    lines = [b"", b"\0", b"\x01", b"\xff", b"\x01" * 70_000 + b"\0",
             (b"\xff" + bytes(rng.randrange(1, 256) for _ in range(254))) * 780 + b"\0",
             b"\x02\xff" * 1000, b"\xff" * 255 + b"\0"]
    for _ in range(count):
        roll = rng.random()
        real = creader.encode(rng.getrandbits(32), rng.getrandbits(32), rng.getrandbits(64) - 2**63,
                              rng.randbytes(rng.choice([0, 3, 64, 253, 254, 255, 600])))
        if roll < 0.2:
            line = rng.randbytes(rng.choice([1, 2, 3, 4, 7, 16, 64, 254, 255, 256, 1000]))
        elif roll < 0.35:
            line = real[:rng.randrange(1, len(real))]
        elif roll < 0.5:
            line = bytearray(real)
            for _ in range(rng.choice([1, 2, 8])):
                line[rng.randrange(len(line))] = rng.choice([0, 1, 2, 0xFE, 0xFF, rng.randrange(256)])
            line = bytes(line)
        elif roll < 0.6:
            at = rng.randrange(len(real))
            line = real[:at] + bytes([rng.randrange(256)] * rng.randrange(1, 300)) + real[at:]
        elif roll < 0.8:
            body = bytes([rng.randrange(256)]) + rng.randbytes(rng.choice([0, 1, 2, 100, 255, 300]))
            line = cobs.encode(body + binascii.crc_hqx(body, 0xFFFF).to_bytes(2, "little")) + b"\0"
        elif roll < 0.9:
            header = mutated(rng, random_header(rng))[:255]
            line = cobs.encode(frame_bytes(header, rng.randbytes(rng.randrange(40)),
                                           length_byte=rng.choice([None, None, 255, 0]))) + b"\0"
        else:
            line = bytes(rng.choice([1, 1, 2, 0xFF, 0xFE, 0]) for _ in range(rng.randrange(1, 600)))
        lines.append(line + (b"\0" if rng.random() < 0.5 and not line.endswith(b"\0") else b""))
    return lines


def sanitized_plugin(home):
    """The compiled dissector built with AddressSanitizer and UBSan (aborting on the first finding),
    with tshark run on the sanitizers' runtime and every Wireshark allocation a malloc of its own."""
    runtime = subprocess.run(["cc", "-print-file-name=libasan.so"], capture_output=True, text=True).stdout.strip()
    if not os.path.isabs(runtime):
        pytest.skip("the C compiler has no AddressSanitizer runtime (Debian: libgcc-12-dev)")
    flags = "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
    build_plugin(home, CFLAGS=flags, LDFLAGS="-fsanitize=address,undefined")
    # Wireshark leaks by design at exit; what is looked for is out-of-bounds access.
    return Dissector("sanitized plugin", [], home,
                     {"LD_PRELOAD": runtime, "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:exitcode=99",
                      "UBSAN_OPTIONS": "halt_on_error=1:exitcode=98", "WIRESHARK_DEBUG_WMEM_OVERRIDE": "simple"})


@pytest.mark.parametrize("kind", ["lua", "plugin", "sanitized plugin"])
def test_garbage_never_brings_tshark_down_and_reads_as_the_receiver_reads_it(tmp_path, kind):
    home = tmp_path / "home"
    home.mkdir()
    dissector = {"lua": lua_dissector, "plugin": loaded_plugin, "sanitized plugin": sanitized_plugin}[kind](home)
    lines = garbage_lines(3000)
    path = tmp_path / "garbage.pcapng"
    with open(path, "wb") as file:
        writer = PcapngWriter(file, "test")
        for index, line in enumerate(lines):
            writer.write_packet(index, line)
    packets = tshark_fields(dissector, path)
    assert len(packets) == len(lines)
    verdicts = []
    for line, packet in zip(lines, packets):
        if not line:
            assert packet["creader.error"] == "" and packet["creader.stream_id"] == ""
            continue
        expected = receiver_fields(line)
        assert {name: packet[name] for name in expected} == expected, f"line bytes {line[:64].hex()}"
        verdicts.append(expected["creader.error"])
    assert set(verdicts) == {"", "COBS decode failed", "frame_too_short", "header_len_overflow", "crc_mismatch",
                             "header_parse_error"}
    # Every field and byte view printed, as a user opening the packets sees them: the unstuffed
    # frame's for each segment that has its length byte and CRC.
    shown_all = dissector.tshark("-r", str(path), "-V", "-x", timeout=120)
    assert shown_all.returncode == 0 and "Lua" not in shown_all.stderr, shown_all.stderr[-2000:]
    assert shown_all.stdout.count("\nUnstuffed frame (") == sum(
        verdict in ("", "crc_mismatch", "header_parse_error") for verdict in verdicts)


def test_the_plugin_shows_every_packet_as_the_lua_dissector_does(tmp_path):
    """Tree, byte views and columns alike, over the differential cases and the garbage."""
    homes = {name: tmp_path / name for name in ("lua", "plugin")}
    for home in homes.values():
        home.mkdir()
    lua, plugin = lua_dissector(homes["lua"]), loaded_plugin(homes["plugin"])
    path = tmp_path / "both.pcapng"
    with open(path, "wb") as file:
        writer = PcapngWriter(file, "test")
        for index, line in enumerate(differential_cases(1000, seed=21) + garbage_lines(1000, seed=22)):
            writer.write_packet(index, line)
    for options in (["-V", "-x"], []):
        shown = [dissector.tshark("-r", str(path), *options, timeout=120) for dissector in (lua, plugin)]
        assert all(result.returncode == 0 and not result.stderr for result in shown), [r.stderr for r in shown]
        assert shown[0].stdout == shown[1].stdout
