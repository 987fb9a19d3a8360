#include "zentha_schema/wire/codec/cobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zentha_schema::wire {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Repeat(uint8_t fill, std::size_t n) { return Bytes(n, fill); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Expected stuffed forms follow the COBS paper (Cheshire & Baker, 1999) and
// agree with the Python 'cobs' package's cobs.encode.
TEST(CobsEncode, KnownVectors) {
  const struct {
    Bytes in;
    Bytes out;
  } kCases[] = {
      {{}, {0x01}},
      {{0x00}, {0x01, 0x01}},
      {{0x00, 0x00}, {0x01, 0x01, 0x01}},
      {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {{0x11, 0x00}, {0x02, 0x11, 0x01}},
      {Repeat(0x01, 254), Concat({{0xFF}, Repeat(0x01, 254)})},
      {Repeat(0x01, 255), Concat({{0xFF}, Repeat(0x01, 254), {0x02, 0x01}})},
      {Concat({Repeat(0x01, 254), {0x00}}), Concat({{0xFF}, Repeat(0x01, 254), {0x01, 0x01}})},
      {Concat({Repeat(0x01, 253), {0x00}}), Concat({{0xFE}, Repeat(0x01, 253), {0x01}})},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CobsEncode(Str(c.in)), c.out) << "input length " << c.in.size();
  }
}

TEST(CobsDecode, KnownVectors) {
  const struct {
    Bytes in;
    bool ok;
    Bytes out;
  } kCases[] = {
      {{}, true, {}},
      {{0x01}, true, {}},
      {{0x03, 0x11}, false, {}},
      {{0x00}, false, {}},
      {{0x02, 0x11, 0x01}, true, {0x11, 0x00}},
      {{0x03, 0x11, 0x22, 0x02, 0x33}, true, {0x11, 0x22, 0x00, 0x33}},
      // The encoder omits the code after a final 0xFF block; a trailing 0x01 means the same.
      {Concat({{0xFF}, Repeat(0x07, 254)}), true, Repeat(0x07, 254)},
      {Concat({{0xFF}, Repeat(0x07, 254), {0x01}}), true, Repeat(0x07, 254)},
      // A zero inside a block is invalid; bytes before it were already appended.
      {{0x03, 0x11, 0x00}, false, {0x11}},
      {{0x02, 0x11, 0x00, 0x01}, false, {0x11, 0x00}},
  };
  for (const auto& c : kCases) {
    Bytes out;
    EXPECT_EQ(CobsDecode(Str(c.in), &out), c.ok) << "input length " << c.in.size();
    EXPECT_EQ(out, c.out) << "input length " << c.in.size();
    // CobsDecodeInto takes only segments split at zeros, and agrees on them.
    if (std::find(c.in.begin(), c.in.end(), 0) != c.in.end()) continue;
    Bytes into(c.in.size());
    const std::size_t len = CobsDecodeInto(Str(c.in), into.data());
    ASSERT_EQ(len != kCobsInvalid, c.ok) << "input length " << c.in.size();
    if (c.ok) {
      EXPECT_EQ(Bytes(into.begin(), into.begin() + static_cast<long>(len)), c.out);
    }
  }
}

TEST(CobsDecode, AppendsWithoutClearing) {
  Bytes out = {0xAA};
  ASSERT_TRUE(CobsDecode(Str({0x02, 0x11}), &out));
  EXPECT_EQ(out, (Bytes{0xAA, 0x11}));
}

// Every length around the 254-byte block boundary, with and without zeros.
TEST(Cobs, RoundTripAcrossBlockBoundaries) {
  for (std::size_t n = 0; n <= 600; ++n) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      Bytes in(n);
      for (std::size_t i = 0; i < n; ++i) {
        in[i] = pattern == 0 ? 0x5A : static_cast<uint8_t>((i * 7 + static_cast<std::size_t>(pattern)) % (pattern == 1 ? 256 : 13));
      }
      const Bytes stuffed = CobsEncode(Str(in));
      EXPECT_LE(stuffed.size(), n + n / 254 + 1);
      EXPECT_EQ(std::find(stuffed.begin(), stuffed.end(), 0), stuffed.end());
      Bytes back;
      ASSERT_TRUE(CobsDecode(Str(stuffed), &back)) << n;
      EXPECT_EQ(back, in) << "length " << n << " pattern " << pattern;
      Bytes into(stuffed.size());
      ASSERT_EQ(CobsDecodeInto(Str(stuffed), into.data()), n);
      EXPECT_EQ(Bytes(into.begin(), into.begin() + static_cast<long>(n)), in) << n;
    }
  }
}

// The rules one byte at a time, as the COBS paper states them: the reference
// the run-copying encoder must match byte for byte.
Bytes ReferenceStuff(const Bytes& in) {
  Bytes out{0};
  std::size_t code_pos = 0;
  uint8_t code = 1;
  bool slot_open = true;
  for (const uint8_t byte : in) {
    if (!slot_open) {
      code_pos = out.size();
      out.push_back(0);
      slot_open = true;
    }
    if (byte == 0) {
      out[code_pos] = code;
      code_pos = out.size();
      out.push_back(0);
      code = 1;
      continue;
    }
    out.push_back(byte);
    if (++code == 0xFF) {
      out[code_pos] = 0xFF;
      code = 1;
      slot_open = false;
    }
  }
  if (slot_open) out[code_pos] = code;
  return out;
}

// Inputs where stuffing goes wrong: lengths around the block size, zeros
// rare, frequent and in runs, at the very start and end.
Bytes RandomInput(std::mt19937& rng) {
  const std::size_t lengths[] = {0, 1, 2, 253, 254, 255, 508, 509, 1000};
  std::size_t n = lengths[rng() % std::size(lengths)];
  if (rng() % 2 == 0) n = rng() % 1200;
  const unsigned zero_one_in = 1u << (rng() % 10);  // 1 (all zeros) .. 512
  Bytes in(n);
  for (uint8_t& byte : in) byte = rng() % zero_one_in == 0 ? 0 : static_cast<uint8_t>(1 + rng() % 255);
  return in;
}

TEST(CobsEncode, MatchesTheByteAtATimeRulesOnRandomInputs) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 5000; ++i) {
    const Bytes in = RandomInput(rng);
    const Bytes expected = ReferenceStuff(in);
    ASSERT_EQ(CobsEncode(Str(in)), expected) << "case " << i << ", length " << in.size();
    // In place: the input laid out at the end of the output's room.
    Bytes buffer(CobsMaxEncodedSize(in.size()));
    std::copy(in.begin(), in.end(), buffer.end() - static_cast<std::ptrdiff_t>(in.size()));
    const std::size_t len =
        CobsEncodeInto(buffer.data() + buffer.size() - in.size(), in.size(), buffer.data());
    ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len)), expected)
        << "in place, case " << i << ", length " << in.size();
  }
}

}  // namespace
}  // namespace zentha_schema::wire
