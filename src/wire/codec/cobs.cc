/*
 * COBS framing: encoding replaces each zero byte with a code byte giving the distance to the next
 * zero, so the output holds no zeros, and decoding undoes it. CobsEncode sizes a vector with
 * CobsMaxEncodedSize and trims it to what CobsEncodeInto wrote. CobsDecode rejects zero codes,
 * overlong blocks and stray zeros. CobsDecodeInto only bounds-checks, asserts on zero codes and
 * writes into a caller buffer that must hold the decoded bytes.
 */
#include "zentha_schema/wire/codec/cobs.h"

#include <cassert>
#include <cstddef>
#include <cstring>

namespace zentha_schema::wire {

std::vector<uint8_t> CobsEncode(std::string_view bytes) {
  std::vector<uint8_t> out(CobsMaxEncodedSize(bytes.size()));
  out.resize(CobsEncodeInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                            out.data()));
  return out;
}

std::size_t CobsEncodeInto(const uint8_t* in, std::size_t n, uint8_t* out) {
  constexpr std::size_t kMaxRun = 254;  // data bytes in a full (0xFF) block
  std::size_t code_pos = 0;
  std::size_t pos = 1;
  // A full block ends without a zero, so the next code byte is reserved only
  // if more input follows.
  bool slot_open = true;
  while (n > 0) {
    if (!slot_open) {
      code_pos = pos++;
      slot_open = true;
    }
    // Data bytes still free in the current block: with code_pos 0 and pos 5, four bytes are in it
    // and 250 remain.
    const std::size_t room = kMaxRun - (pos - code_pos - 1);
    const std::size_t chunk = n < room ? n : room;
    const auto* zero = static_cast<const uint8_t*>(std::memchr(in, 0, chunk));
    const std::size_t run = zero != nullptr ? static_cast<std::size_t>(zero - in) : chunk;
    // memmove: in place, the input lies ahead of the output in one buffer.
    std::memmove(out + pos, in, run);
    pos += run;
    in += run;
    n -= run;
    if (zero != nullptr) {
      // The code byte is the distance from the code to the zero it stands for, one more than the
      // bytes copied before it.
      out[code_pos] = static_cast<uint8_t>(pos - code_pos);
      code_pos = pos++;
      ++in;
      --n;
    } else if (run == room) {
      out[code_pos] = 0xFF;
      slot_open = false;
    }
  }
  if (slot_open) out[code_pos] = static_cast<uint8_t>(pos - code_pos);
  return pos;
}

bool CobsDecode(std::string_view stuffed, std::vector<uint8_t>* out) {
  const std::size_t n = stuffed.size();
  std::size_t i = 0;
  while (i < n) {
    const auto code = static_cast<uint8_t>(stuffed[i]);
    // A zero code, or a block that runs past the end, makes the input malformed.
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
    // The last block's implied zero is never written, and a full 0xFF block has no zero after it.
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
