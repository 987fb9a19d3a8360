#include "zentha_schema/wire/codec/crc16.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zentha_schema::wire {
namespace {

// CRC-16/CCITT-FALSE: the check value of "123456789" is 0x29B1 (CRC RevEng
// catalogue, CRC-16/IBM-3740); the other rows agree with Python's
// binascii.crc_hqx(data, 0xFFFF).
TEST(Crc16, CatalogueAndReferenceValues) {
  constexpr struct {
    std::string_view in;
    uint16_t crc;
  } kCases[] = {
      {"", 0xFFFF},
      {"123456789", 0x29B1},
      {"A", 0xB915},
      {std::string_view("\x00", 1), 0xE1F0},
      {std::string_view("\x02\x1a\x00", 3), 0x4E44},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Crc16(c.in.data(), c.in.size()), c.crc) << c.in;
  }
}

// The block path must agree with a plain bit-at-a-time shift register for
// every length and alignment, including the tails shorter than a block.
TEST(Crc16, AgreesWithABitwiseRegisterForEveryLength) {
  uint8_t data[200];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t len = 0; len + offset <= sizeof data; ++len) {
      unsigned reg = 0xFFFF;
      for (std::size_t i = offset; i < offset + len; ++i) {
        reg ^= static_cast<unsigned>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) : (reg << 1);
        reg &= 0xFFFFu;
      }
      ASSERT_EQ(Crc16(data + offset, len), reg) << "offset " << offset << " length " << len;
    }
  }
}

}  // namespace
}  // namespace zentha_schema::wire
