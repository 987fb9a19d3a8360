// CRC-16/CCITT-FALSE (CRC-16/IBM-3740): poly 0x1021, init 0xFFFF, no
// reflection, no final XOR. Check value of "123456789" is 0x29B1.
// Picks at run time between the portable slice-by-8 tables and, where the CPU
// has carry-less multiply, a folding path (see crc16_impl.h); same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentha_schema::wire {

uint16_t Crc16(const void* data, std::size_t length);

}  // namespace zentha_schema::wire
