#!/usr/bin/env bash
# Instructions and out-of-line atomic calls (__aarch64_ldadd* and the like,
# LL/SC loops on cores without LSE) per received frame on aarch64, where
# valgrind cannot run: bench/aarch64_extract_count.cc, cross-built against an
# aarch64 build directory's libraries, runs under qemu-user with one
# instruction per translation block and every block's execution traced. The
# difference between 3 and 1 decodes of the capture, divided by the frames,
# is decoding plus freeing each frame (on qemu's CPU, which has LSE, so an
# atomic call counts the LSE path's few instructions).
#
#   bash bench/aarch64_count.sh AARCH64_BUILD_DIR [SIZES] [SOURCE_ROOT]
#   e.g. bash bench/aarch64_count.sh build/aarch64 8,64,1024
set -euo pipefail

build=${1:?usage: $0 AARCH64_BUILD_DIR [SIZES] [SOURCE_ROOT]}
sizes=${2:-8,64,1024}
root=${3:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
frames=500
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cmake --build "$build" -j 4 --target zs_transport zs_codec zs_proto >/dev/null
# -no-pie: the helpers' addresses in the trace are those nm gives.
aarch64-linux-gnu-g++ -std=c++20 -O2 -no-pie -I"$root/include" -I"$build/generated_nanopb" \
  "$(dirname "${BASH_SOURCE[0]}")/aarch64_extract_count.cc" \
  "$build/libzs_transport.a" "$build/libzs_codec.a" "$build/libzs_proto.a" \
  /usr/lib/aarch64-linux-gnu/libprotobuf-nanopb.a -lpthread -o "$out/count"
helpers=$(aarch64-linux-gnu-nm "$out/count" | awk '/ __aarch64_(ld|cas|swp)/ {sub(/^0*/, "", $1); print $1}' | paste -sd'|')

# "instructions atomic-calls" over one run.
trace() {
  qemu-aarch64 -L /usr/aarch64-linux-gnu -singlestep -d exec,nochain -D /dev/stdout "$out/count" "$@" 2>/dev/null |
    awk -v re="/0*(${helpers:-none})/" '/^Trace/ {n++; if ($0 ~ re) a++} END {print n + 0, a + 0}'
}

printf '%8s %18s %24s\n' payload instructions/frame "atomic calls/frame"
for size in ${sizes//,/ }; do
  read -r once_n once_a < <(trace "$size" "$frames" 1)
  read -r thrice_n thrice_a < <(trace "$size" "$frames" 3)
  printf '%8s %18.1f %24.3f\n' "$size" "$(echo "($thrice_n - $once_n) / (2 * $frames)" | bc -l)" \
    "$(echo "($thrice_a - $once_a) / (2 * $frames)" | bc -l)"
done
