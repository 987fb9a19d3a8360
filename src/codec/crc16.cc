#include "zentha_schema/wire/codec/crc16.h"

#include <array>

namespace zentha_schema::wire {
namespace {

// Entry i is the register after shifting i * 256 through eight steps of the
// polynomial, so one lookup replaces eight bit steps.
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned reg = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) : (reg << 1);
    }
    table[i] = static_cast<uint16_t>(reg & 0xFFFFu);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x1021);

}  // namespace

uint16_t Crc16(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  unsigned reg = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    reg = ((reg << 8) & 0xFFFFu) ^ kTable[((reg >> 8) ^ bytes[i]) & 0xFFu];
  }
  return static_cast<uint16_t>(reg);
}

}  // namespace zentha_schema::wire
