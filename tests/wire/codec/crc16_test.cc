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

}  // namespace
}  // namespace zentha_schema::wire
