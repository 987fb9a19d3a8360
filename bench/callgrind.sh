#!/usr/bin/env bash
# Instructions per frame, counted by callgrind: figures that, unlike time, do
# not move with whatever else the machine is doing.
#
#   native extraction  inside each benchmark function of extract_frames_bench
#                      (the captures are made before), over a fixed number of
#                      passes, destroying the frames included;
#   deframe            _creader.deframe and creader.deframe, as imported by
#                      `python` on PATH, over a capture of about 2 MB as
#                      bench/compare.py decodes: the difference between 2N and
#                      N calls, so start-up and the capture cancel out, and
#                      the frame objects are freed within each call's count.
#
#   send               creader.encode, a creader link's send and its send_many
#                      (256 frames a call) at 64 B, the same difference of 2N
#                      and N frames; the link's I/O thread, which writes to a
#                      pty whose other end a thread drains, is counted too.
#
#   bash bench/callgrind.sh EXTRACT_FRAMES_BENCH [SIZES] [PASSES]
#   e.g. bash bench/callgrind.sh build/bench/bench/extract_frames_bench 8,64,1024
set -euo pipefail

program=${1:?usage: $0 EXTRACT_FRAMES_BENCH [SIZES] [PASSES]}
sizes=${2:-8,64,256,1024,4096}
passes=${3:-3}
frames=10000
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Instructions counted in one callgrind run: the command, collecting only
# inside functions matching $toggle (everything when empty). Addresses and
# string hashes are kept the same from run to run, since hash tables keyed by
# them (pybind11's registry of instances among them) cost what they collide.
count() {
  local toggle=$1
  shift
  PYTHONHASHSEED=0 setarch "$(uname -m)" --addr-no-randomize \
    valgrind --tool=callgrind --callgrind-out-file="$out/run" ${toggle:+--toggle-collect="$toggle"} \
    "$@" >/dev/null 2>"$out/log" || { cat "$out/log" >&2; return 1; }
  callgrind_annotate "$out/run" 2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,
}

deframe_script='
import sys
import _creader, creader
name, size, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
frame_bytes = len(creader.encode(7, 1, 0, bytes(size)))
count = max(64, min(20000, 2_000_000 // frame_bytes))
capture = b"".join(creader.encode(7, i + 1, i * 1_000_000, bytes((i + k) & 0xFF for k in range(size)))
                   for i in range(count))
deframe = {"_creader.deframe": _creader.deframe, "creader.deframe": creader.deframe}[name]
for _ in range(calls):
    frames, consumed = deframe(capture)
    assert len(frames) == count and consumed == len(capture)
    del frames
print(count)
'

printf '%-34s %8s %18s\n' "" payload "instructions/frame"
for size in ${sizes//,/ }; do
  for bench in ExtractFrames ExtractFramesFrom; do
    function=BM_ExtractFrames
    [ "$bench" = ExtractFramesFrom ] && function=BM_ExtractFramesInReads
    total=$(count "*$function(*" "$program" --payload_bytes="$size" --frames="$frames" \
      --iterations="$passes" --benchmark_filter="^$bench/")
    printf '%-34s %8s %18.1f\n' "native $bench" "$size" "$(echo "$total / ($frames * $passes)" | bc -l)"
  done
  for deframe in _creader.deframe creader.deframe; do
    count_frames=$(python -c "$deframe_script" "$deframe" "$size" 0)
    once=$(count "" python -c "$deframe_script" "$deframe" "$size" "$passes")
    twice=$(count "" python -c "$deframe_script" "$deframe" "$size" $((2 * passes)))
    printf '%-34s %8s %18.1f\n' "$deframe" "$size" \
      "$(echo "($twice - $once) / ($count_frames * $passes)" | bc -l)"
  done
done

send_script='
import os, sys, threading
import creader
name, frames = sys.argv[1], int(sys.argv[2])
payload = bytes(range(64))
if name == "creader.encode":
    for seq in range(frames):
        creader.encode(7, seq, 1_712_000_000_000_000_000 + seq, payload)
    sys.exit()
import tty
from creader.link import Link
master, slave = os.openpty()
tty.setraw(slave)
def drain():
    while os.read(master, 65536):
        pass
threading.Thread(target=drain, daemon=True).start()
with Link(os.ttyname(slave), 4096, 0.0) as link:
    link.start()
    for first in range(0, frames, 256):
        if name == "link.send":
            for seq in range(first, first + 256):
                link.send(payload, 7, seq, seq)
        else:
            link.send_many([payload] * 256, 7, first)
        assert link.flush(60)
'

printf '%-34s %8s %18s\n' "" payload "instructions/frame"
for sender in creader.encode link.send link.send_many; do
  once=$(count "" python -c "$send_script" "$sender" 2560)
  twice=$(count "" python -c "$send_script" "$sender" 5120)
  printf '%-34s %8s %18.1f\n' "$sender" 64 "$(echo "($twice - $once) / 2560" | bc -l)"
done
