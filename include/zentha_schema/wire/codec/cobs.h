// Consistent overhead byte stuffing with 0x00 as the eliminated value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zentha_schema::wire {

// Stuffed form without the trailing delimiter; never contains 0x00.
std::vector<uint8_t> CobsEncode(std::string_view bytes);

// The most bytes stuffing n bytes takes: the first code byte, one more per
// 254 data bytes, and one that a final full block may leave unused.
constexpr std::size_t CobsMaxEncodedSize(std::size_t n) { return n + n / 254 + 2; }
// The same stuffing into caller memory with room for CobsMaxEncodedSize(n)
// bytes; returns the stuffed length. Copies each run between zeros whole.
// The input may lie in that same memory, from out + CobsMaxEncodedSize(n) - n
// on: stuffing never writes past what it has read, so a frame laid out at the
// end of its line buffer is stuffed in place without a second buffer.
std::size_t CobsEncodeInto(const uint8_t* in, std::size_t n, uint8_t* out);

// Appends the decoded bytes to *out (never clears it). Returns false on a zero
// code byte, a block running past the end, or a zero inside a block; bytes
// appended before the failure stay in *out.
bool CobsDecode(std::string_view stuffed, std::vector<uint8_t>* out);
// The same decoding for a segment already split at zero bytes (stuffed
// holds none, as every segment between delimiters), into caller memory with
// room for stuffed.size() bytes (decoding never lengthens). Returns the
// decoded length, or kCobsInvalid where CobsDecode returns false (a block
// running past the end); out is then unspecified. Decoding straight into a
// buffer shared by many frames saves a copy and an allocation per frame, and
// trusting the split saves a scan; CobsDecode stays the plain statement of
// the rules.
inline constexpr std::size_t kCobsInvalid = static_cast<std::size_t>(-1);
std::size_t CobsDecodeInto(std::string_view stuffed, uint8_t* out);

}  // namespace zentha_schema::wire
