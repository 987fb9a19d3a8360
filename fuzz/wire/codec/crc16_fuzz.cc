// Differential: every CRC-16 implementation this machine can run, and the
// dispatching Crc16, agree with the bit-at-a-time oracle on the input, on its
// suffixes from each offset up to 16 bytes in (every start alignment, as
// libFuzzer's buffer is a fresh allocation) and on its prefixes as much
// shorter (every length of the partial block at the end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zentha_schema/wire/codec/crc16.h"
#include "zentha_schema/wire/codec/crc16_impl.h"

namespace {

namespace impl = zentha_schema::wire::crc16_impl;

void Check(const uint8_t* data, std::size_t size) {
  const uint16_t want = impl::Bitwise(data, size);
  if (impl::Table(data, size) != want) abort();
  if (zentha_schema::wire::Crc16(data, size) != want) abort();
  if (impl::ClmulAvailable() && impl::Clmul(data, size) != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  for (std::size_t offset = 0; offset <= 16 && offset <= size; ++offset) {
    Check(data + offset, size - offset);
    if (offset > 0) Check(data, size - offset);
  }
  return 0;
}
