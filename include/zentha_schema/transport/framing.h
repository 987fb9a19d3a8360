// The stream layer: stuffed frames separated by single zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zentha_schema/transport/receive_tap.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {

// What a decoded frame's payload keeps allocated for as long as it lives, at
// most: twice the payload's size plus this many bytes, whatever was decoded
// before or after it. A frame kept for long then costs about its own size, and
// what is left of 1 KiB per frame covers the Python object holding it.
inline constexpr std::size_t kMaxPinnedBytesBeyondTwicePayload = 768;

// COBS(EncodeFrame(msg)) followed by one 0x00.
std::vector<uint8_t> EncodeFramed(const wire::Message& msg);
// The same for a frame of these fields, without a Message to hold the
// payload: the frame is laid out at the end of the line buffer and stuffed
// in place, so sending costs this one allocation and no copy but its own.
std::vector<uint8_t> EncodeFramed(uint32_t stream_id, uint32_t seq,
                                  const google_protobuf_Timestamp& timestamp,
                                  std::string_view payload);
// The same frame appended to `line`, whose capacity a caller that keeps it
// reuses; returns the frame's length (delimiter included).
std::size_t AppendFramed(std::vector<uint8_t>& line, uint32_t stream_id, uint32_t seq,
                         const google_protobuf_Timestamp& timestamp, std::string_view payload);

// Decodes every complete segment in buf, returns the valid frames in stream
// order and erases everything up to and including the last delimiter; an
// unterminated tail stays at the front of buf for the next call. Bad segments
// are reported on standard error and dropped.
std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& buf);
// The same, adding the number of bad segments (failed stuffing or frame
// checks) to *corrupt_segments: diagnostics are rate-limited, a count is not.
std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& buf, uint64_t* corrupt_segments);
// The same over bytes the caller keeps: appends the valid frames to *out,
// adds bad segments to *corrupt_segments and returns how many bytes were
// consumed (up to and including the last delimiter). Frames decoded in one
// call share small blocks, several to a block, rather than one allocation
// each; a frame longer than 16 KiB has a block of its own. Sharing is bounded
// by kMaxPinnedBytesBeyondTwicePayload.
std::size_t ExtractFramesFrom(std::span<const uint8_t> bytes, std::vector<wire::Message>* out,
                              uint64_t* corrupt_segments);
// The same, also appending to *segments where each segment lies in `bytes`
// and which frame of *out (counted from its size on entry) it became.
std::size_t ExtractFramesFrom(std::span<const uint8_t> bytes, std::vector<wire::Message>* out,
                              uint64_t* corrupt_segments, std::vector<ReceivedSegment>* segments);

}  // namespace zentha_schema::transport
