// CobsDecode on arbitrary bytes, CobsDecodeInto against it, and
// CobsEncode/CobsDecode round trips, and stuffing in place matches CobsEncode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "zentha_schema/wire/codec/cobs.h"

namespace {

using zentha_schema::wire::CobsDecode;
using zentha_schema::wire::CobsDecodeInto;
using zentha_schema::wire::CobsEncode;
using zentha_schema::wire::kCobsInvalid;

// CobsDecode appends; bytes already in the output must survive every call.
constexpr uint8_t kPrefix[] = {0xDE, 0xAD, 0x00, 0xBE};

std::string_view AsView(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Walks the code bytes of an encoder output to its last block. A zero code
// (an encoder bug that CheckRoundTrip reports) ends the walk instead of looping.
bool LastBlockIsFull(std::string_view stuffed) {
  std::size_t block = 0;
  for (;;) {
    const auto code = static_cast<uint8_t>(stuffed[block]);
    if (code == 0) return false;
    if (block + code >= stuffed.size()) return code == 0xFF;
    block += code;
  }
}

bool KeepsPrefix(const std::vector<uint8_t>& out) {
  return out.size() >= sizeof(kPrefix) && std::memcmp(out.data(), kPrefix, sizeof(kPrefix)) == 0;
}

void CheckDecodeOfArbitraryBytes(std::string_view stuffed) {
  std::vector<uint8_t> out(std::begin(kPrefix), std::end(kPrefix));
  const bool ok = CobsDecode(stuffed, &out);
  if (!KeepsPrefix(out)) abort();
  // A zero is either a zero code byte or a zero inside a block: never valid.
  if (ok && stuffed.find('\0') != std::string_view::npos) abort();

  // CobsDecodeInto takes segments already split at zeros; on those it must
  // agree. Exactly the room the contract promises, so ASan sees any overrun.
  if (stuffed.find('\0') == std::string_view::npos) {
    std::vector<uint8_t> into(stuffed.size());
    const std::size_t into_len = CobsDecodeInto(stuffed, into.data());
    if ((into_len != kCobsInvalid) != ok) abort();
    if (ok && AsView(out).substr(sizeof(kPrefix)) != AsView(into).substr(0, into_len)) abort();
  }
  if (!ok) return;

  const std::vector<uint8_t> decoded(out.begin() + sizeof(kPrefix), out.end());
  if (stuffed.empty()) {
    if (!decoded.empty()) abort();
    return;
  }
  // Each block yields at most as many bytes as it occupies, less the first
  // code byte, so decoding never expands.
  if (decoded.size() >= stuffed.size()) abort();
  // Every valid stuffed form is the encoder's own, except the tolerated extra
  // 0x01 block after a final full 0xFF block.
  const std::vector<uint8_t> reencoded = CobsEncode(AsView(decoded));
  const std::string_view canonical = AsView(reencoded);
  const bool trailing_one_after_full_block =
      stuffed.size() == canonical.size() + 1 && stuffed.back() == '\x01' &&
      stuffed.substr(0, canonical.size()) == canonical && LastBlockIsFull(canonical);
  if (stuffed != canonical && !trailing_one_after_full_block) abort();
}

void CheckRoundTrip(std::string_view bytes) {
  const std::vector<uint8_t> stuffed = CobsEncode(bytes);
  const std::size_t n = bytes.size();
  if (stuffed.size() < n + 1 || stuffed.size() > n + n / 254 + 1) abort();
  if (std::memchr(stuffed.data(), 0, stuffed.size()) != nullptr) abort();
  // Stuffed in place, from the end of the output's room, it is the same.
  std::vector<uint8_t> in_place(zentha_schema::wire::CobsMaxEncodedSize(n));
  uint8_t* const input_at = in_place.data() + in_place.size() - n;
  if (n > 0) std::memcpy(input_at, bytes.data(), n);
  in_place.resize(zentha_schema::wire::CobsEncodeInto(input_at, n, in_place.data()));
  if (in_place != stuffed) abort();

  std::vector<uint8_t> out(std::begin(kPrefix), std::end(kPrefix));
  if (!CobsDecode(AsView(stuffed), &out)) abort();
  if (!KeepsPrefix(out)) abort();
  if (AsView(out).substr(sizeof(kPrefix)) != bytes) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckDecodeOfArbitraryBytes(input);
  CheckRoundTrip(input);
  return 0;
}
