// The implementations behind Crc16, for its tests, fuzz target and benchmark.
// Everything else calls Crc16, which picks among them. All compute the same
// CRC-16/CCITT-FALSE over the bytes; only their speed differs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentha_schema::wire::crc16_impl {

// One bit at a time through the shift register: slow and obviously right,
// the oracle the others are checked against.
uint16_t Bitwise(const void* data, std::size_t length);

// Slice-by-8 tables: portable, used on every machine for short inputs and
// for everything where Clmul is not available.
uint16_t Table(const void* data, std::size_t length);

// Carry-less-multiply folding (x86-64 PCLMULQDQ with SSSE3/SSE4.1, aarch64
// PMULL). Call it only where ClmulAvailable().
uint16_t Clmul(const void* data, std::size_t length);

// Whether this build has Clmul for this architecture and the CPU it runs on
// has the instructions it needs. Detected once.
bool ClmulAvailable();

// Crc16 hands inputs of at least this many bytes to Clmul where it is
// available, shorter ones to Table. Folding needs one whole 16-byte block, and
// from there on it was faster than Table at every length measured (16..34,
// 48, 63, 64 and up: bench/crc16_bench.cc), e.g. 2.9 ns against 4.5 at 16
// bytes, 4.6 against 22 at 31 and 38 against 474 at 1 KiB on x86-64.
inline constexpr std::size_t kClmulMinLength = 16;

enum class Path { kTable, kClmul };

// The implementation Crc16 uses for an input of `length` bytes on this machine.
Path Selected(std::size_t length);

}  // namespace zentha_schema::wire::crc16_impl
