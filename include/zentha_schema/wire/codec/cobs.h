// Consistent overhead byte stuffing with 0x00 as the eliminated value.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zentha_schema::wire {

// Stuffed form without the trailing delimiter; never contains 0x00.
std::vector<uint8_t> CobsEncode(std::string_view bytes);

// Appends the decoded bytes to *out (never clears it). Returns false on a zero
// code byte, a block running past the end, or a zero inside a block; bytes
// appended before the failure stay in *out.
bool CobsDecode(std::string_view stuffed, std::vector<uint8_t>* out);

}  // namespace zentha_schema::wire
