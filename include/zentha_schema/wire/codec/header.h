// The frame header (stream id, sequence number, timestamp) as protobuf bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zentha_schema/v1/wire/header.pb.h"

namespace zentha_schema::wire {

// The most bytes an encoded header takes.
inline constexpr std::size_t kMaxHeaderBytes = zentha_schema_v1_wire_Header_size;

// Writes header exactly as nanopb encodes it (fields in order, zero fields
// left out, the timestamp whenever has_timestamp, a negative number as a
// ten-byte varint) into out, which has room for kMaxHeaderBytes; returns the
// length. Straight-line code: nanopb's table-driven encoding cost more than
// the rest of sending a small frame together.
std::size_t EncodeHeader(const zentha_schema_v1_wire_Header& header, uint8_t* out);

// nanopb alone: the bytes EncodeHeader must agree with.
std::size_t EncodeHeaderWithNanopb(const zentha_schema_v1_wire_Header& header, uint8_t* out);

// Decodes exactly as nanopb does: the same fields on success, failure on the
// same inputs. On failure *out is unspecified.
bool DecodeHeader(std::string_view bytes, zentha_schema_v1_wire_Header* out);

// nanopb alone, from a zeroed header: the rules DecodeHeader must agree with.
bool DecodeHeaderWithNanopb(std::string_view bytes, zentha_schema_v1_wire_Header* out);

// The encoding every sender writes, read directly: fields 1, 2 and 3 in
// order, each at most once, with plain varints (stream id and seq below 2^32,
// timestamp seconds and nanos not negative). Anything else, valid or not,
// leaves *out untouched and returns kNeedsNanopb. nanopb's table-driven
// decoding costs more than the rest of a small frame's checks together.
enum class DirectHeader { kDecoded, kNeedsNanopb };
DirectHeader DecodeCanonicalHeader(std::string_view bytes, zentha_schema_v1_wire_Header* out);

}  // namespace zentha_schema::wire
