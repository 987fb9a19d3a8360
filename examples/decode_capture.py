"""Decode a captured byte stream with creader.deframe.

With no argument, writes a demonstration capture first (a few streams, one
corrupted frame, an unterminated tail) and decodes that.
"""

import argparse
import logging
import pathlib
import sys
import tempfile

import creader


def write_demo_capture(path: pathlib.Path) -> None:
    frames = [creader.encode(stream_id, seq, 1_700_000_000_000_000_000 + seq * 1_000_000,
                                    f"stream {stream_id} sample {seq}".encode())
              for seq in range(1, 7) for stream_id in (1, 2)]
    corrupt = bytearray(frames[5])
    corrupt[-3] ^= 0xFF  # flip a CRC byte: the decoder reports and skips it
    frames[5] = bytes(corrupt)
    tail = creader.encode(1, 99, 0, b"cut off")[:6]
    path.write_bytes(b"".join(frames) + tail)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("capture", nargs="?", type=pathlib.Path, help="capture file (default: a generated one)")
    args = parser.parse_args()
    logging.basicConfig(format="%(name)s: %(message)s")  # show the decoder's notes on bad frames

    capture = args.capture
    if capture is None:
        capture = pathlib.Path(tempfile.gettempdir()) / "zentha_demo_capture.bin"
        write_demo_capture(capture)
        print(f"wrote demonstration capture {capture}")

    data = capture.read_bytes()
    frames, consumed = creader.deframe(data)
    sys.stderr.flush()
    print(f"{len(data)} bytes: {len(frames)} frames, {consumed} bytes consumed, "
          f"{len(data) - consumed} bytes of unterminated tail")
    for frame in frames:
        print(f"  stream {frame.stream_id:>3} seq {frame.seq:>5} ts_ns {frame.ts_ns} "
              f"payload {bytes(frame.payload)!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
