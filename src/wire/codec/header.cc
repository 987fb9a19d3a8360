#include "zentha_schema/wire/codec/header.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>

namespace zentha_schema::wire {
namespace {

// Protobuf keys: field number << 3 | wire type (0 varint, 2 length-delimited).
constexpr uint8_t kStreamIdKey = 1 << 3;
constexpr uint8_t kSeqKey = 2 << 3;
constexpr uint8_t kTimestampKey = 3 << 3 | 2;
constexpr uint8_t kSecondsKey = 1 << 3;
constexpr uint8_t kNanosKey = 2 << 3;

// Reads a varint of at most max_bytes bytes whose value is at most max_value.
// Returns false, with *p unchanged, for anything longer or larger: such
// values need nanopb's rules for overflow and sign extension.
bool ReadPlainVarint(const uint8_t** p, const uint8_t* end, int max_bytes, uint64_t max_value,
                     uint64_t* value) {
  uint64_t result = 0;
  const uint8_t* q = *p;
  for (int i = 0; i < max_bytes && q < end; ++i, ++q) {
    result |= static_cast<uint64_t>(*q & 0x7Fu) << (7 * i);
    if ((*q & 0x80u) == 0) {
      if (result > max_value) return false;
      *value = result;
      *p = q + 1;
      return true;
    }
  }
  return false;
}

// Reads key's field when it is next; false only when it is next but not plain.
bool ReadOptionalField(const uint8_t** p, const uint8_t* end, uint8_t key, int max_bytes,
                       uint64_t max_value, uint64_t* value) {
  if (*p == end || **p != key) return true;
  const uint8_t* q = *p + 1;
  if (!ReadPlainVarint(&q, end, max_bytes, max_value, value)) return false;
  *p = q;
  return true;
}

uint8_t* PutVarint(uint8_t* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

// A field that proto3 leaves out when zero. Signed values go out as their
// 64-bit two's complement, as nanopb sign-extends an int32.
uint8_t* PutField(uint8_t* out, uint8_t key, uint64_t value) {
  if (value == 0) return out;
  *out++ = key;
  return PutVarint(out, value);
}

constexpr uint64_t kU32Max = UINT32_MAX;
constexpr uint64_t kI32Max = INT32_MAX;
constexpr uint64_t kI64Max = INT64_MAX;

}  // namespace

std::size_t EncodeHeader(const zentha_schema_v1_wire_Header& header, uint8_t* out) {
  uint8_t* p = PutField(out, kStreamIdKey, header.stream_id);
  p = PutField(p, kSeqKey, header.seq);
  if (header.has_timestamp) {
    // At most 1 + 10 + 1 + 10 bytes inside, so the length is one byte.
    uint8_t* const length_at = p + 1;
    *p = kTimestampKey;
    uint8_t* q = PutField(p + 2, kSecondsKey, static_cast<uint64_t>(header.timestamp.seconds));
    q = PutField(q, kNanosKey, static_cast<uint64_t>(static_cast<int64_t>(header.timestamp.nanos)));
    *length_at = static_cast<uint8_t>(q - (p + 2));
    p = q;
  }
  return static_cast<std::size_t>(p - out);
}

std::size_t EncodeHeaderWithNanopb(const zentha_schema_v1_wire_Header& header, uint8_t* out) {
  pb_ostream_t stream = pb_ostream_from_buffer(out, kMaxHeaderBytes);
  // Cannot run out of room: the buffer is the schema's maximum encoded size.
  pb_encode(&stream, zentha_schema_v1_wire_Header_fields, &header);
  return stream.bytes_written;
}

DirectHeader DecodeCanonicalHeader(std::string_view bytes, zentha_schema_v1_wire_Header* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  uint64_t seconds = 0;
  uint64_t nanos = 0;
  if (!ReadOptionalField(&p, end, kStreamIdKey, 5, kU32Max, &stream_id) ||
      !ReadOptionalField(&p, end, kSeqKey, 5, kU32Max, &seq)) {
    return DirectHeader::kNeedsNanopb;
  }
  bool has_timestamp = false;
  if (p != end && *p == kTimestampKey) {
    // A timestamp is at most 2 + 9 + 1 + 5 bytes here, so its length is one byte.
    if (end - p < 2 || p[1] >= 0x80 || end - (p + 2) < p[1]) return DirectHeader::kNeedsNanopb;
    const uint8_t* const sub_end = p + 2 + p[1];
    p += 2;
    if (!ReadOptionalField(&p, sub_end, kSecondsKey, 9, kI64Max, &seconds) ||
        !ReadOptionalField(&p, sub_end, kNanosKey, 5, kI32Max, &nanos) || p != sub_end) {
      return DirectHeader::kNeedsNanopb;
    }
    has_timestamp = true;
  }
  if (p != end) return DirectHeader::kNeedsNanopb;

  *out = zentha_schema_v1_wire_Header_init_zero;
  out->stream_id = static_cast<uint32_t>(stream_id);
  out->seq = static_cast<uint32_t>(seq);
  out->has_timestamp = has_timestamp;
  out->timestamp.seconds = static_cast<int64_t>(seconds);
  out->timestamp.nanos = static_cast<int32_t>(nanos);
  return DirectHeader::kDecoded;
}

bool DecodeHeaderWithNanopb(std::string_view bytes, zentha_schema_v1_wire_Header* out) {
  *out = zentha_schema_v1_wire_Header_init_zero;
  pb_istream_t stream =
      pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
  return pb_decode_ex(&stream, zentha_schema_v1_wire_Header_fields, out, PB_DECODE_NOINIT);
}

bool DecodeHeader(std::string_view bytes, zentha_schema_v1_wire_Header* out) {
  if (DecodeCanonicalHeader(bytes, out) == DirectHeader::kDecoded) return true;
  return DecodeHeaderWithNanopb(bytes, out);
}

}  // namespace zentha_schema::wire
