#include "zentha_schema/wire/codec/cobs.h"

#include <cassert>
#include <cstddef>
#include <cstring>

namespace zentha_schema::wire {

std::vector<uint8_t> CobsEncode(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Worst case, allocated once and trimmed: one code byte per 254 data bytes
  // plus the first code slot and one that a final 0xFF block may leave unused.
  std::vector<uint8_t> out(n + n / 254 + 2);
  std::size_t code_pos = 0;
  std::size_t pos = 1;
  uint8_t code = 1;
  bool slot_open = true;
  for (const char ch : bytes) {
    const auto byte = static_cast<uint8_t>(ch);
    if (!slot_open) {
      code_pos = pos++;
      slot_open = true;
    }
    if (byte != 0) {
      out[pos++] = byte;
      if (++code == 0xFF) {
        out[code_pos] = 0xFF;
        code = 1;
        slot_open = false;  // the next slot is reserved only if more input follows
      }
    } else {
      out[code_pos] = code;
      code_pos = pos++;
      code = 1;
    }
  }
  if (slot_open) out[code_pos] = code;
  out.resize(pos);
  return out;
}

bool CobsDecode(std::string_view stuffed, std::vector<uint8_t>* out) {
  const std::size_t n = stuffed.size();
  std::size_t i = 0;
  while (i < n) {
    const auto code = static_cast<uint8_t>(stuffed[i]);
    if (code == 0 || i + code > n) return false;
    const char* block = stuffed.data() + i + 1;
    const std::size_t block_len = code - 1u;
    const void* zero = std::memchr(block, 0, block_len);
    // Keep the bytes before a stray zero, as a byte-by-byte decoder would.
    const std::size_t good = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - block)
                                  : block_len;
    out->insert(out->end(), reinterpret_cast<const uint8_t*>(block),
                reinterpret_cast<const uint8_t*>(block) + good);
    if (zero) return false;
    i += code;
    if (i == n) break;
    if (code != 0xFF) out->push_back(0);
  }
  return true;
}

std::size_t CobsDecodeInto(std::string_view stuffed, uint8_t* out) {
  const auto* in = reinterpret_cast<const uint8_t*>(stuffed.data());
  const std::size_t n = stuffed.size();
  std::size_t i = 0;
  std::size_t written = 0;
  while (i < n) {
    const uint8_t code = in[i];
    assert(code != 0);
    if (i + code > n) return kCobsInvalid;
    const std::size_t block_len = code - 1u;
    std::memcpy(out + written, in + i + 1, block_len);
    written += block_len;
    i += code;
    if (i == n) break;
    if (code != 0xFF) out[written++] = 0;
  }
  return written;
}

}  // namespace zentha_schema::wire
