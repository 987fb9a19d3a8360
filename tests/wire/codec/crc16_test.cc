#include "zentha_schema/wire/codec/crc16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zentha_schema/wire/codec/crc16_impl.h"

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace zentha_schema::wire {
namespace {

// CRC-16/CCITT-FALSE: the check value of "123456789" is 0x29B1 (CRC RevEng
// catalogue, CRC-16/IBM-3740); the other rows agree with Python's
// binascii.crc_hqx(data, 0xFFFF).
TEST(Crc16, CatalogueAndReferenceValues) {
  constexpr struct {
    std::string_view in;
    uint16_t crc;
  } kCases[] = {
      {"", 0xFFFF},
      {"123456789", 0x29B1},
      {"A", 0xB915},
      {std::string_view("\x00", 1), 0xE1F0},
      {std::string_view("\x02\x1a\x00", 3), 0x4E44},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Crc16(c.in.data(), c.in.size()), c.crc) << c.in;
    EXPECT_EQ(crc16_impl::Bitwise(c.in.data(), c.in.size()), c.crc) << c.in;
  }
}

// The block path must agree with a plain bit-at-a-time shift register for
// every length and alignment, including the tails shorter than a block.
TEST(Crc16, AgreesWithABitwiseRegisterForEveryLength) {
  uint8_t data[200];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t len = 0; len + offset <= sizeof data; ++len) {
      unsigned reg = 0xFFFF;
      for (std::size_t i = offset; i < offset + len; ++i) {
        reg ^= static_cast<unsigned>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) : (reg << 1);
        reg &= 0xFFFFu;
      }
      ASSERT_EQ(Crc16(data + offset, len), reg) << "offset " << offset << " length " << len;
    }
  }
}

// --- Every implementation against the bitwise oracle ----------------------

using CrcFn = uint16_t (*)(const void*, std::size_t);

struct Impl {
  const char* name;
  CrcFn fn;
};

// The implementations this machine can run: Clmul only where its
// instructions exist, so on a machine without them it is not exercised here.
std::vector<Impl> AvailableImpls() {
  std::vector<Impl> impls = {{"Table", crc16_impl::Table}, {"Crc16", Crc16}};
  if (crc16_impl::ClmulAvailable()) impls.push_back({"Clmul", crc16_impl::Clmul});
  return impls;
}

std::vector<uint8_t> RandomBytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Checks every implementation on every length 0..max_len starting at each
// offset 0..15 of `buffer` (which must hold max_len + 15 bytes).
void CheckAllLengthsAndOffsets(const std::vector<uint8_t>& buffer, std::size_t max_len,
                               const std::string& what) {
  ASSERT_GE(buffer.size(), max_len + 15);
  const auto impls = AvailableImpls();
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t len = 0; len <= max_len; ++len) {
      const uint8_t* p = buffer.data() + offset;
      const uint16_t want = crc16_impl::Bitwise(p, len);
      for (const auto& impl : impls) {
        ASSERT_EQ(impl.fn(p, len), want)
            << impl.name << " on " << what << ", offset " << offset << ", length " << len;
      }
    }
  }
}

constexpr std::size_t kMaxLen = 600;

TEST(Crc16Impls, RandomDataEveryLengthAndOffset) {
  CheckAllLengthsAndOffsets(RandomBytes(kMaxLen + 15, 1), kMaxLen, "random data");
  CheckAllLengthsAndOffsets(RandomBytes(kMaxLen + 15, 2), kMaxLen, "random data (seed 2)");
}

TEST(Crc16Impls, AllZeroAndAllOnesEveryLengthAndOffset) {
  CheckAllLengthsAndOffsets(std::vector<uint8_t>(kMaxLen + 15, 0x00), kMaxLen, "all-zero data");
  CheckAllLengthsAndOffsets(std::vector<uint8_t>(kMaxLen + 15, 0xFF), kMaxLen, "all-0xFF data");
}

// A single set bit anywhere in the input: each must move the CRC exactly as
// the oracle says, which exercises every folding constant's position.
TEST(Crc16Impls, SingleBitInputs) {
  constexpr std::size_t kLen = 300;
  const auto impls = AvailableImpls();
  std::vector<uint8_t> data(kLen, 0);
  for (std::size_t bit = 0; bit < kLen * 8; ++bit) {
    data[bit / 8] = static_cast<uint8_t>(0x80u >> (bit % 8));
    const uint16_t want = crc16_impl::Bitwise(data.data(), kLen);
    for (const auto& impl : impls) ASSERT_EQ(impl.fn(data.data(), kLen), want) << impl.name << " bit " << bit;
    data[bit / 8] = 0;
  }
}

TEST(Crc16Impls, LargeInputs) {
  const auto impls = AvailableImpls();
  for (std::size_t len : {std::size_t{16384}, std::size_t{16384 + 7}, std::size_t{(1u << 20) + 13}}) {
    const auto data = RandomBytes(len + 3, static_cast<uint32_t>(len));
    for (std::size_t offset : {0, 1, 3}) {
      const uint16_t want = crc16_impl::Bitwise(data.data() + offset, len);
      for (const auto& impl : impls) {
        EXPECT_EQ(impl.fn(data.data() + offset, len), want)
            << impl.name << ", length " << len << ", offset " << offset;
      }
    }
  }
}

// --- Dispatch -------------------------------------------------------------

// Whether this CPU has what the carry-less-multiply path needs, asked here
// independently of the library, so a dispatch that silently never picks it
// fails instead of quietly running the tables.
bool CpuHasCarrylessMultiply() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & (1ul << 4)) != 0;  // HWCAP_PMULL
#else
  return false;
#endif
}

constexpr bool kClmulBuiltForThisArch =
#if (defined(__x86_64__) || (defined(__aarch64__) && !defined(__ARM_BIG_ENDIAN))) && defined(__GNUC__)
    true;
#else
    false;
#endif

TEST(Crc16Dispatch, UsesClmulWhereverTheCpuHasIt) {
  EXPECT_EQ(crc16_impl::ClmulAvailable(), kClmulBuiltForThisArch && CpuHasCarrylessMultiply());
  const auto expect_long = crc16_impl::ClmulAvailable() ? crc16_impl::Path::kClmul : crc16_impl::Path::kTable;
  EXPECT_EQ(crc16_impl::Selected(crc16_impl::kClmulMinLength), expect_long);
  EXPECT_EQ(crc16_impl::Selected(1u << 20), expect_long);
  EXPECT_EQ(crc16_impl::Selected(crc16_impl::kClmulMinLength - 1), crc16_impl::Path::kTable);
  EXPECT_EQ(crc16_impl::Selected(0), crc16_impl::Path::kTable);
  if (!crc16_impl::ClmulAvailable()) {
    GTEST_SKIP() << "no carry-less multiply on this machine: only the table path was checked";
  }
}

}  // namespace
}  // namespace zentha_schema::wire
