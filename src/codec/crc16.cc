#include "zentha_schema/wire/codec/crc16.h"

#include <array>

namespace zentha_schema::wire {
namespace {

using Table = std::array<uint16_t, 256>;

// Entry i is the register after shifting i * 256 through eight steps of the
// polynomial, so one lookup replaces eight bit steps.
constexpr Table MakeTable() {
  Table table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned reg = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) : (reg << 1);
    }
    table[i] = static_cast<uint16_t>(reg & 0xFFFFu);
  }
  return table;
}

constexpr Table kTable = MakeTable();
static_assert(kTable[1] == 0x1021);

// kSlices[k][b] is the register contribution of byte b followed by k zero
// bytes (kSlices[0] is kTable). A byte-at-a-time loop is one long chain of
// dependent lookups; with these, eight bytes cost eight independent lookups,
// which roughly quarters the CRC's share of decoding a small frame.
constexpr std::array<Table, 8> MakeSlices() {
  std::array<Table, 8> slices{};
  slices[0] = kTable;
  for (std::size_t k = 1; k < slices.size(); ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned prev = slices[k - 1][b];
      slices[k][b] = static_cast<uint16_t>(((prev << 8) & 0xFFFFu) ^ kTable[prev >> 8]);
    }
  }
  return slices;
}

constexpr std::array<Table, 8> kSlices = MakeSlices();

inline unsigned Step(unsigned reg, uint8_t byte) {
  return ((reg << 8) & 0xFFFFu) ^ kTable[((reg >> 8) ^ byte) & 0xFFu];
}

}  // namespace

uint16_t Crc16(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  unsigned reg = 0xFFFF;
  // The register only XORs into the next two bytes, so a block of eight is
  // the sum of each (adjusted) byte's contribution at its distance from the end.
  for (; length >= 8; length -= 8, bytes += 8) {
    reg = kSlices[7][((reg >> 8) ^ bytes[0]) & 0xFFu] ^ kSlices[6][(reg ^ bytes[1]) & 0xFFu] ^
          kSlices[5][bytes[2]] ^ kSlices[4][bytes[3]] ^ kSlices[3][bytes[4]] ^
          kSlices[2][bytes[5]] ^ kSlices[1][bytes[6]] ^ kSlices[0][bytes[7]];
  }
  for (; length > 0; --length, ++bytes) reg = Step(reg, *bytes);
  return static_cast<uint16_t>(reg);
}

}  // namespace zentha_schema::wire
