// pcapng, the capture format Wireshark and tshark open: one section, one
// interface on the user link type DLT_USER0 with nanosecond timestamps, and
// an Enhanced Packet Block per segment received. Builds blocks into a
// caller's buffer; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentha_schema::recording {

inline constexpr uint16_t kLinkTypeUser0 = 147;
// The longest packet Wireshark reads on a user link type; a segment longer
// than this goes into consecutive packets of at most this many bytes.
inline constexpr std::size_t kPcapngMaxPacketBytes = 262'144;

// epb_flags: bits 0-1 the direction (01 inbound), bits 16-31 link-layer errors.
inline constexpr uint32_t kPcapngInbound = 0x1;
inline constexpr uint32_t kPcapngCrcError = 1u << 24;
inline constexpr uint32_t kPcapngSymbolError = 1u << 31;

// The Section Header Block (shb_userappl `application`) and the one Interface
// Description Block (if_name "creader", if_tsresol 9).
void AppendPcapngHeader(std::string* out, std::string_view application);

// The packet `bytes` and, with `delimiter`, one 00 after them, received at
// rx_ns; `flags` (0: no epb_flags option) and `comment` (empty: none) go on
// the last of the packets it takes. Bytes past kPcapngMaxPacketBytes
// continue in the next packet, so the packets concatenated are the bytes
// received.
void AppendPcapngPacket(std::string* out, uint64_t rx_ns, std::string_view bytes, bool delimiter,
                        uint32_t flags, std::string_view comment);

// True when a stuffed segment's code byte runs past its end (or it holds a 00).
bool StuffingFails(std::string_view segment);

}  // namespace zentha_schema::recording
