// The stream layer: stuffed frames separated by single zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {

// COBS(EncodeFrame(msg)) followed by one 0x00.
std::vector<uint8_t> EncodeFramed(const wire::Message& msg);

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
// consumed (up to and including the last delimiter). The payloads of frames
// decoded in one call share a few buffers rather than one allocation each.
std::size_t ExtractFramesFrom(std::span<const uint8_t> bytes, std::vector<wire::Message>* out,
                              uint64_t* corrupt_segments);

}  // namespace zentha_schema::transport
