// CRC-32 (ISO-HDLC, as zlib's crc32): the checksum MCAP records carry.
#pragma once

#include <cstdint>
#include <span>

namespace zentha_schema::recording {

// The CRC of `bytes` continuing from `crc`, the CRC of what came before (0 for nothing).
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace zentha_schema::recording
