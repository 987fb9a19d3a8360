/*
 * Checks the hand-built protobuf header encoder and decoders against their nanopb counterparts.
 * The decode test runs a table of byte strings through DecodeHeaderWithNanopb, DecodeHeader and
 * DecodeCanonicalHeader, and compares acceptance and decoded fields with values worked out by
 * hand. The encode test builds 20000 headers from seeded random and edge values, and requires
 * EncodeHeader and EncodeHeaderWithNanopb to write identical bytes.
 */
#include "zentha_schema/wire/codec/header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>

namespace zentha_schema::wire {
namespace {

// The length comes from the list rather than a terminator, so 0x00 bytes stay in the string.
std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// Expected decoded values. Compared only when the case is valid.
struct Fields {
  uint32_t stream_id;
  uint32_t seq;
  int64_t seconds;
  int32_t nanos;
};

// Expected fields worked out by hand from the protobuf encoding rules (keys
// 0x08, 0x10, 0x1A; timestamp keys 0x08, 0x10; varints little-endian base
// 128; the last of a repeated field wins); protobuf's Python runtime agrees.
struct Case {
  const char* name;
  std::string bytes;
  // True when both DecodeHeaderWithNanopb and DecodeHeader must accept the bytes.
  bool valid;
  // True when DecodeCanonicalHeader must return kDecoded. Some valid cases are false here, so the
  // direct path may decline input that the full decoders accept.
  bool direct;  // the encoding every sender writes, read without nanopb
  Fields fields;
};

// Invalid cases leave fields empty because their fields are never compared.
const Case kCases[] = {
    {"empty", "", true, true, {0, 0, 0, 0}},
    {"zero timestamp", Bytes({0x1A, 0x00}), true, true, {0, 0, 0, 0}},
    {"all fields", Bytes({0x08, 0x07, 0x10, 0x2A, 0x1A, 0x08, 0x08, 0x80, 0x98, 0xAC, 0xB0, 0x06,
                          0x10, 0x05}),
     true, true, {7, 42, 1'712'000'000, 5}},
    {"largest stream and seq", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0x0F}),
     true, true, {UINT32_MAX, UINT32_MAX, 0, 0}},
    {"overlong zero", Bytes({0x08, 0x80, 0x00}), true, true, {0, 0, 0, 0}},
    {"largest nanos", Bytes({0x1A, 0x06, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}), true, true,
     {0, 0, 0, INT32_MAX}},
    {"negative nanos", Bytes({0x1A, 0x0B, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0x01}),
     true, false, {0, 0, 0, -1}},
    {"negative seconds", Bytes({0x1A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0x01}),
     true, false, {0, 0, -1, 0}},
    {"fields out of order", Bytes({0x10, 0x02, 0x08, 0x01}), true, false, {1, 2, 0, 0}},
    {"repeated field, last wins", Bytes({0x08, 0x01, 0x08, 0x03}), true, false, {3, 0, 0, 0}},
    {"unknown field skipped", Bytes({0x08, 0x01, 0x20, 0x05}), true, false, {1, 0, 0, 0}},
    {"stream id above 32 bits", Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10}), false, false, {}},
    // int32 keeps the low 32 bits of a varint, as protobuf's own runtimes do.
    {"nanos of 2^31 wraps", Bytes({0x1A, 0x06, 0x10, 0x80, 0x80, 0x80, 0x80, 0x08}), true, false,
     {0, 0, 0, INT32_MIN}},
    {"truncated varint", Bytes({0x08, 0x80}), false, false, {}},
    {"timestamp runs past the end", Bytes({0x1A, 0x05, 0x08, 0x01}), false, false, {}},
    {"wrong wire type", Bytes({0x0B}), false, false, {}},
};

TEST(DecodeHeader, AgreesWithNanopbAndTheEncodingRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    zentha_schema_v1_wire_Header by_nanopb;
    // ASSERT rather than EXPECT: once acceptance disagrees with the table, the rest of the run
    // would compare fields from a failed decode.
    ASSERT_EQ(DecodeHeaderWithNanopb(c.bytes, &by_nanopb), c.valid);
    zentha_schema_v1_wire_Header got;
    ASSERT_EQ(DecodeHeader(c.bytes, &got), c.valid);
    zentha_schema_v1_wire_Header direct;
    // The direct decoder's fields are never compared. Only whether it reports kDecoded is checked.
    EXPECT_EQ(DecodeCanonicalHeader(c.bytes, &direct) == DirectHeader::kDecoded, c.direct);
    if (!c.valid) continue;
    // Both full decoders must yield the table's values, not merely agree with each other.
    for (const auto* h : {&by_nanopb, &got}) {
      EXPECT_EQ(h->stream_id, c.fields.stream_id);
      EXPECT_EQ(h->seq, c.fields.seq);
      EXPECT_EQ(h->timestamp.seconds, c.fields.seconds);
      EXPECT_EQ(h->timestamp.nanos, c.fields.nanos);
    }
    // Fields has no has_timestamp entry, so this flag is only required to match nanopb's.
    EXPECT_EQ(got.has_timestamp, by_nanopb.has_timestamp);
  }
}

// Values where varints change length or sign, and anything in between.
template <typename T>
T EdgeOrRandom(std::mt19937_64& rng) {
  using Limits = std::numeric_limits<T>;
  // 127/128 and 16383/16384 are where a varint grows from one to two and from two to three bytes.
  // max/2+1 is the value with only the top bit set. -1 becomes the maximum for the unsigned types.
  const T edges[] = {0, 1, 127, 128, 16383, 16384, Limits::max(), Limits::min(),
                     static_cast<T>(Limits::max() / 2 + 1), static_cast<T>(-1)};
  // Half the draws are edge values.
  if (rng() % 2 == 0) return edges[rng() % std::size(edges)];
  // Any number of significant bits, so every varint length comes up.
  return static_cast<T>(rng() >> (rng() % 64));
}

TEST(EncodeHeader, WritesWhatNanopbWritesForAnyHeader) {
  // The fixed seed makes a failing header reproducible across runs.
  std::mt19937_64 rng(0x5eed);
  for (int i = 0; i < 20000; ++i) {
    zentha_schema_v1_wire_Header header = zentha_schema_v1_wire_Header_init_zero;
    header.stream_id = EdgeOrRandom<uint32_t>(rng);
    header.seq = EdgeOrRandom<uint32_t>(rng);
    // has_timestamp is false about one draw in eight. The timestamp fields are filled either way,
    // so the encoders must also agree when the flag is off.
    header.has_timestamp = rng() % 8 != 0;
    header.timestamp.seconds = EdgeOrRandom<int64_t>(rng);
    header.timestamp.nanos = EdgeOrRandom<int32_t>(rng);
    uint8_t direct[kMaxHeaderBytes];
    uint8_t by_nanopb[kMaxHeaderBytes];
    const std::size_t direct_len = EncodeHeader(header, direct);
    const std::size_t nanopb_len = EncodeHeaderWithNanopb(header, by_nanopb);
    // The message prints every input field, so a failure can be rebuilt without the seed.
    ASSERT_EQ(std::string(direct, direct + direct_len),
              std::string(by_nanopb, by_nanopb + nanopb_len))
        << "stream " << header.stream_id << " seq " << header.seq << " seconds "
        << header.timestamp.seconds << " nanos " << header.timestamp.nanos << " has_timestamp "
        << header.has_timestamp;
  }
}

}  // namespace
}  // namespace zentha_schema::wire
