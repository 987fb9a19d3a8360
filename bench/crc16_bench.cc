// CRC-16 throughput of each implementation and of the dispatching Crc16, at
// frame-ish and bulk sizes. crc16_impl::kClmulMinLength is chosen from these:
// the size from which Clmul beats Table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zentha_schema/wire/codec/crc16.h"
#include "zentha_schema/wire/codec/crc16_impl.h"

namespace zentha_schema::wire {
namespace {

using CrcFn = uint16_t (*)(const void*, std::size_t);

void Run(benchmark::State& state, CrcFn fn) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(fn(data.data(), n));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc16(benchmark::State& state) { Run(state, Crc16); }
void BM_Table(benchmark::State& state) { Run(state, crc16_impl::Table); }
void BM_Bitwise(benchmark::State& state) { Run(state, crc16_impl::Bitwise); }
void BM_Clmul(benchmark::State& state) {
  if (!crc16_impl::ClmulAvailable()) {
    state.SkipWithError("no carry-less multiply on this CPU");
    return;
  }
  Run(state, crc16_impl::Clmul);
}

#define ZS_CRC16_SIZES ->Arg(8)->Arg(64)->Arg(128)->Arg(256)->Arg(1024)->Arg(16384)
// Around the crossover, for choosing kClmulMinLength; the worst case for Clmul
// is 15 bytes short of a multiple of 16, which it runs through the tables.
#define ZS_CRC16_SMALL_SIZES ->Arg(16)->Arg(24)->Arg(31)->Arg(32)->Arg(47)->Arg(48)->Arg(63)
BENCHMARK(BM_Crc16) ZS_CRC16_SIZES;
BENCHMARK(BM_Table) ZS_CRC16_SIZES ZS_CRC16_SMALL_SIZES;
BENCHMARK(BM_Clmul) ZS_CRC16_SIZES ZS_CRC16_SMALL_SIZES;
BENCHMARK(BM_Bitwise) ZS_CRC16_SIZES;

}  // namespace
}  // namespace zentha_schema::wire

BENCHMARK_MAIN();
