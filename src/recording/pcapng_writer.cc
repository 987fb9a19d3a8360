/*
 * Writes pcapng byte streams: one section header and one interface description, then enhanced
 * packet blocks. A packet longer than kPcapngMaxPacketBytes is split over several blocks that
 * share a timestamp, and options go only on the last of them. Every block carries its total length
 * at both ends, and option values are zero-padded to four bytes. StuffingFails tells which error
 * flag a corrupt segment gets.
 */
#include "zentha_schema/recording/pcapng_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zentha_schema::recording {
namespace {

// Block type codes; the byte-order magic lets a reader detect the order of the integers that
// follow.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 0x00000001;
constexpr uint32_t kEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptShbUserAppl = 4;
constexpr uint16_t kOptIfTsresol = 9;
// Shares code 2 with kOptIfName because option codes are per block type.
constexpr uint16_t kOptEpbFlags = 2;

// Written in the host's order, as the byte-order magic says; every host this
// builds for is little-endian, as the readers' tests assume.
static_assert(std::endian::native == std::endian::little);

template <typename T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Pads to a multiple of four: a length of 5 gets 3 zero bytes, a length of 8 gets none.
void Pad(std::string* out, std::size_t length) { out->append((4 - length % 4) % 4, '\0'); }

// The length field excludes the padding.
void PutOption(std::string* out, uint16_t code, std::string_view value) {
  Put<uint16_t>(out, code);
  Put<uint16_t>(out, static_cast<uint16_t>(value.size()));
  out->append(value);
  Pad(out, value.size());
}

void PutEndOfOptions(std::string* out) { Put<uint32_t>(out, kOptEnd); }

// Starts a block: its type and a length filled in by EndBlock.
std::size_t BeginBlock(std::string* out, uint32_t type) {
  const std::size_t at = out->size();
  Put<uint32_t>(out, type);
  Put<uint32_t>(out, 0);
  return at;
}

void EndBlock(std::string* out, std::size_t at) {
  // Counts the trailing copy too: an 8-byte type and length plus a 12-byte body give 20, plus 4 is
  // 24.
  const auto length = static_cast<uint32_t>(out->size() - at + 4);
  std::memcpy(out->data() + at + 4, &length, 4);
  Put<uint32_t>(out, length);
}

}  // namespace

void AppendPcapngHeader(std::string* out, std::string_view application) {
  std::size_t at = BeginBlock(out, kSectionHeader);
  Put<uint32_t>(out, kByteOrderMagic);
  Put<uint16_t>(out, 1);
  Put<uint16_t>(out, 0);
  // Version 1.0.
  Put<int64_t>(out, -1);  // section length unknown
  PutOption(out, kOptShbUserAppl, application);
  PutEndOfOptions(out);
  EndBlock(out, at);

  at = BeginBlock(out, kInterfaceDescription);
  Put<uint16_t>(out, kLinkTypeUser0);
  Put<uint16_t>(out, 0);
  // A snap length of 0 means no limit.
  Put<uint32_t>(out, 0);  // no snap length
  PutOption(out, kOptIfName, "creader");
  PutOption(out, kOptIfTsresol, std::string_view("\x09", 1));  // nanoseconds
  PutEndOfOptions(out);
  EndBlock(out, at);
}

void AppendPcapngPacket(std::string* out, uint64_t rx_ns, std::string_view bytes, bool delimiter,
                        uint32_t flags, std::string_view comment) {
  // When delimiter is set, one zero byte follows the bytes. The do-while still writes one block
  // for an empty packet, which event packets rely on.
  const std::size_t total = bytes.size() + (delimiter ? 1 : 0);
  std::size_t done = 0;
  do {
    const std::size_t length = std::min(total - done, kPcapngMaxPacketBytes);
    const bool last = done + length == total;
    const std::size_t at = BeginBlock(out, kEnhancedPacket);
    Put<uint32_t>(out, 0);  // interface
    // The timestamp is split into high then low 32 bits, in the nanosecond units set above.
    Put<uint32_t>(out, static_cast<uint32_t>(rx_ns >> 32));
    Put<uint32_t>(out, static_cast<uint32_t>(rx_ns));
    // The captured and original lengths are equal, since nothing is cut.
    Put<uint32_t>(out, static_cast<uint32_t>(length));
    Put<uint32_t>(out, static_cast<uint32_t>(length));
    // Clamped so that, once done has passed the bytes, nothing more is taken from them. A packet
    // of exactly kPcapngMaxPacketBytes with a delimiter gives a second block holding just the zero
    // byte.
    const std::size_t from_bytes = std::min(length, bytes.size() - std::min(done, bytes.size()));
    out->append(bytes.substr(std::min(done, bytes.size()), from_bytes));
    if (from_bytes < length) out->push_back('\0');  // the delimiter
    Pad(out, length);
    if (last && (flags != 0 || !comment.empty())) {
      if (!comment.empty()) PutOption(out, kOptComment, comment);
      // The flags go in as their four raw bytes, in host order.
      if (flags != 0) PutOption(out, kOptEpbFlags, std::string_view(reinterpret_cast<const char*>(&flags), 4));
      PutEndOfOptions(out);
    }
    EndBlock(out, at);
    done += length;
  } while (done < total);
}

// Follows each code byte forward by its value. It reports failure on a zero code or on a jump past
// the end. For example, "\x03ab\x01" ends exactly at its size and passes, while "\x05ab" jumps to
// 5 past a size of 3 and fails.
bool StuffingFails(std::string_view segment) {
  std::size_t at = 0;
  while (at < segment.size()) {
    const auto code = static_cast<uint8_t>(segment[at]);
    if (code == 0) return true;
    at += code;
  }
  return at > segment.size();
}

}  // namespace zentha_schema::recording
