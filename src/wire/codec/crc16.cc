#include "zentha_schema/wire/codec/crc16.h"

#include <array>

#include "zentha_schema/wire/codec/crc16_impl.h"

// The carry-less-multiply path is compiled in with per-function target
// attributes, so the build needs no -march flag; Crc16 uses it only after
// checking the CPU at run time.
#if defined(__GNUC__) && defined(__x86_64__)
#define ZS_CRC16_CLMUL_X86 1
#include <immintrin.h>
#define ZS_CRC16_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))
#elif defined(__GNUC__) && defined(__aarch64__) && !defined(__ARM_BIG_ENDIAN)
#define ZS_CRC16_CLMUL_ARM 1
#include <arm_neon.h>
#include <sys/auxv.h>
#ifndef HWCAP_PMULL
#define HWCAP_PMULL (1 << 4)
#endif
// GCC spells the feature "+crypto" (AES, PMULL, SHA); clang calls PMULL's "aes".
#if defined(__clang__)
#define ZS_CRC16_CLMUL_TARGET __attribute__((target("aes")))
#else
#define ZS_CRC16_CLMUL_TARGET __attribute__((target("+crypto")))
#endif
#endif

namespace zentha_schema::wire {
namespace {

// P(x) = x^16 + x^12 + x^5 + 1 without its x^16 term.
constexpr unsigned kPoly = 0x1021;

using Table = std::array<uint16_t, 256>;

// Entry i is the register after shifting i * 256 through eight steps of the
// polynomial, so one lookup replaces eight bit steps.
constexpr Table MakeTable() {
  Table table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned reg = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000u) ? ((reg << 1) ^ kPoly) : (reg << 1);
    }
    table[i] = static_cast<uint16_t>(reg & 0xFFFFu);
  }
  return table;
}

constexpr Table kTable = MakeTable();
static_assert(kTable[1] == 0x1021);

// kSlices[k][b] is the register contribution of byte b followed by k zero
// bytes (kSlices[0] is kTable). A byte-at-a-time loop is one long chain of
// dependent lookups; with these, eight bytes cost eight independent lookups,
// which roughly quarters the CRC's share of decoding a small frame.
constexpr std::array<Table, 8> MakeSlices() {
  std::array<Table, 8> slices{};
  slices[0] = kTable;
  for (std::size_t k = 1; k < slices.size(); ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned prev = slices[k - 1][b];
      slices[k][b] = static_cast<uint16_t>(((prev << 8) & 0xFFFFu) ^ kTable[prev >> 8]);
    }
  }
  return slices;
}

constexpr std::array<Table, 8> kSlices = MakeSlices();

inline unsigned Step(unsigned reg, uint8_t byte) {
  return ((reg << 8) & 0xFFFFu) ^ kTable[((reg >> 8) ^ byte) & 0xFFu];
}

uint16_t TableCrc(const uint8_t* bytes, std::size_t length) {
  unsigned reg = 0xFFFF;
  // The register only XORs into the next two bytes, so a block of eight is
  // the sum of each (adjusted) byte's contribution at its distance from the end.
  for (; length >= 8; length -= 8, bytes += 8) {
    reg = kSlices[7][((reg >> 8) ^ bytes[0]) & 0xFFu] ^ kSlices[6][(reg ^ bytes[1]) & 0xFFu] ^
          kSlices[5][bytes[2]] ^ kSlices[4][bytes[3]] ^ kSlices[3][bytes[4]] ^
          kSlices[2][bytes[5]] ^ kSlices[1][bytes[6]] ^ kSlices[0][bytes[7]];
  }
  for (; length > 0; --length, ++bytes) reg = Step(reg, *bytes);
  return static_cast<uint16_t>(reg);
}

#if defined(ZS_CRC16_CLMUL_X86) || defined(ZS_CRC16_CLMUL_ARM)

// Carry-less-multiply folding. The bytes are read as one polynomial, the
// first byte's top bit the highest power (the CRC is not reflected), 16 bytes
// at a time into a 128-bit lane, byte-swapped so that bit 127 is the first
// byte's top bit. A 128-bit value A = H * x^64 + L moved forward by n bits,
// A * x^n, is congruent mod P to H * (x^(n+64) mod P) + L * (x^n mod P): two
// 64 x 16-bit carry-less products of at most 79 bits, which still fit in a
// lane and are XORed onto the data found n bits further on. The lanes are
// never reduced to 16 bits until the end; only congruence mod P matters.

// x^k mod P(x), by k steps of multiplying by x.
constexpr uint64_t XPowModP(unsigned k) {
  unsigned r = 1;
  for (unsigned i = 0; i < k; ++i) r = (r & 0x8000u) ? (((r << 1) ^ kPoly) & 0xFFFFu) : (r << 1);
  return r;
}
static_assert(XPowModP(15) == 0x8000 && XPowModP(16) == kPoly);

// Multipliers that move a 128-bit lane forward by `bits`: for its low half
// x^bits mod P, for its high half x^(bits + 64) mod P.
struct Fold {
  uint64_t lo;
  uint64_t hi;
};
constexpr Fold FoldBy(unsigned bits) { return {XPowModP(bits), XPowModP(bits + 64)}; }

// Four lanes run side by side over 64-byte strides (512 bits apart), so the
// multiplier's latency overlaps; they are then moved by 384, 256 and 128
// bits onto the last one, and single 16-byte blocks fold by 128.
constexpr Fold kFold512 = FoldBy(512);  // {x^512 mod P, x^576 mod P}
constexpr Fold kFold384 = FoldBy(384);  // {x^384 mod P, x^448 mod P}
constexpr Fold kFold256 = FoldBy(256);  // {x^256 mod P, x^320 mod P}
constexpr Fold kFold128 = FoldBy(128);  // {x^128 mod P, x^192 mod P}
// x^64 mod P: brings a lane down to 64 bits at the end (H * x^64 + L).
constexpr uint64_t kX64ModP = XPowModP(64);

// Byte-shuffle masks for the last, partial block (r = 1..15 bytes). A shuffle
// index of 0x80 (out of range) yields a zero byte on both pshufb and tbl.
// At kShuffle + 16 - r: byte i takes byte i - r, multiplying by x^(8r) mod x^128;
// at kShuffle + 32 - r: byte i takes byte i + 16 - r, dividing by x^(128 - 8r).
constexpr std::array<uint8_t, 48> MakeShuffle() {
  std::array<uint8_t, 48> shuffle{};
  for (std::size_t i = 0; i < shuffle.size(); ++i) {
    shuffle[i] = (i >= 16 && i < 32) ? static_cast<uint8_t>(i - 16) : uint8_t{0x80};
  }
  return shuffle;
}
constexpr std::array<uint8_t, 48> kShuffle = MakeShuffle();
// At kKeep + 16 - r: keeps a lane's low r bytes.
constexpr std::array<uint8_t, 32> kKeep = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// W * x^16 mod P for a 64-bit polynomial W: the register, started at zero,
// after W's eight bytes, most significant first.
inline unsigned MulX16ModP(uint64_t w) {
  auto byte = [w](int i) { return static_cast<std::size_t>((w >> (8 * i)) & 0xFFu); };
  return kSlices[7][byte(7)] ^ kSlices[6][byte(6)] ^ kSlices[5][byte(5)] ^
         kSlices[4][byte(4)] ^ kSlices[3][byte(3)] ^ kSlices[2][byte(2)] ^
         kSlices[1][byte(1)] ^ kSlices[0][byte(0)];
}

#if defined(ZS_CRC16_CLMUL_X86)

using Lane = __m128i;

ZS_CRC16_CLMUL_TARGET inline Lane Load(const uint8_t* p) {
  const Lane reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const Lane*>(p)), reverse);
}

ZS_CRC16_CLMUL_TARGET inline Lane Xor(Lane a, Lane b) { return _mm_xor_si128(a, b); }

// The lane with `high` in its upper 64 bits and `low` in its lower.
ZS_CRC16_CLMUL_TARGET inline Lane Make(uint64_t high, uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

ZS_CRC16_CLMUL_TARGET inline Lane Constants(Fold f) { return Make(f.hi, f.lo); }

ZS_CRC16_CLMUL_TARGET inline Lane Shuffle(Lane a, const uint8_t* mask) {
  return _mm_shuffle_epi8(a, _mm_loadu_si128(reinterpret_cast<const Lane*>(mask)));
}

ZS_CRC16_CLMUL_TARGET inline Lane And(Lane a, const uint8_t* mask) {
  return _mm_and_si128(a, _mm_loadu_si128(reinterpret_cast<const Lane*>(mask)));
}

// a * x^bits, congruent mod P, for the constants k of FoldBy(bits).
ZS_CRC16_CLMUL_TARGET inline Lane FoldLane(Lane a, Lane k) {
  return Xor(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

// A 64-bit value congruent to a mod P.
ZS_CRC16_CLMUL_TARGET inline uint64_t Reduce64(Lane a) {
  const Lane k = Make(0, kX64ModP);
  // a = H * x^64 + L is congruent to H * (x^64 mod P) + L, of at most 79
  // bits, and doing it again leaves at most 64.
  a = Xor(_mm_clmulepi64_si128(a, k, 0x01), _mm_move_epi64(a));
  a = Xor(_mm_clmulepi64_si128(a, k, 0x01), _mm_move_epi64(a));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(a));
}

#else  // ZS_CRC16_CLMUL_ARM

using Lane = uint64x2_t;

ZS_CRC16_CLMUL_TARGET inline Lane Load(const uint8_t* p) {
  const uint8x16_t v = vrev64q_u8(vld1q_u8(p));
  return vreinterpretq_u64_u8(vextq_u8(v, v, 8));
}

ZS_CRC16_CLMUL_TARGET inline Lane Xor(Lane a, Lane b) { return veorq_u64(a, b); }

ZS_CRC16_CLMUL_TARGET inline Lane Make(uint64_t high, uint64_t low) {
  return vcombine_u64(vcreate_u64(low), vcreate_u64(high));
}

ZS_CRC16_CLMUL_TARGET inline Lane Constants(Fold f) { return Make(f.hi, f.lo); }

ZS_CRC16_CLMUL_TARGET inline Lane Shuffle(Lane a, const uint8_t* mask) {
  return vreinterpretq_u64_u8(vqtbl1q_u8(vreinterpretq_u8_u64(a), vld1q_u8(mask)));
}

ZS_CRC16_CLMUL_TARGET inline Lane And(Lane a, const uint8_t* mask) {
  return vreinterpretq_u64_u8(vandq_u8(vreinterpretq_u8_u64(a), vld1q_u8(mask)));
}

ZS_CRC16_CLMUL_TARGET inline Lane Mul(uint64_t a, uint64_t b) {
  return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(a), static_cast<poly64_t>(b)));
}

ZS_CRC16_CLMUL_TARGET inline Lane FoldLane(Lane a, Lane k) {
  return Xor(Mul(vgetq_lane_u64(a, 0), vgetq_lane_u64(k, 0)),
             Mul(vgetq_lane_u64(a, 1), vgetq_lane_u64(k, 1)));
}

ZS_CRC16_CLMUL_TARGET inline uint64_t Reduce64(Lane a) {
  a = Xor(Mul(vgetq_lane_u64(a, 1), kX64ModP), Make(0, vgetq_lane_u64(a, 0)));
  return vgetq_lane_u64(a, 0) ^ vgetq_lane_u64(Mul(vgetq_lane_u64(a, 1), kX64ModP), 0);
}

#endif

ZS_CRC16_CLMUL_TARGET uint16_t ClmulCrc(const uint8_t* bytes, std::size_t length) {
  if (length < 16) return TableCrc(bytes, length);
  // Starting the register at 0xFFFF is, for a CRC without reflection, the
  // same as starting it at zero with 0xFFFF XORed onto the first two bytes.
  const Lane start = Make(uint64_t{0xFFFF} << 48, 0);

  Lane acc;
  if (length >= 64) {
    Lane a0 = Xor(Load(bytes), start);
    Lane a1 = Load(bytes + 16);
    Lane a2 = Load(bytes + 32);
    Lane a3 = Load(bytes + 48);
    bytes += 64;
    length -= 64;
    const Lane k512 = Constants(kFold512);
    for (; length >= 64; bytes += 64, length -= 64) {
      a0 = Xor(FoldLane(a0, k512), Load(bytes));
      a1 = Xor(FoldLane(a1, k512), Load(bytes + 16));
      a2 = Xor(FoldLane(a2, k512), Load(bytes + 32));
      a3 = Xor(FoldLane(a3, k512), Load(bytes + 48));
    }
    acc = Xor(Xor(FoldLane(a0, Constants(kFold384)), FoldLane(a1, Constants(kFold256))),
              Xor(FoldLane(a2, Constants(kFold128)), a3));
  } else {
    acc = Xor(Load(bytes), start);
    bytes += 16;
    length -= 16;
  }
  const Lane k128 = Constants(kFold128);
  for (; length >= 16; bytes += 16, length -= 16) acc = Xor(FoldLane(acc, k128), Load(bytes));
  if (length > 0) {
    // r = length bytes are left: acc * x^(8r) + tail. The tail is the low r
    // bytes of the input's last 16 (which overlap the folded ones); acc * x^(8r)
    // is its low 128 bits plus the r bytes pushed out the top times x^128.
    const Lane last = Load(bytes + length - 16);
    acc = Xor(Xor(Shuffle(acc, kShuffle.data() + 16 - length), And(last, kKeep.data() + 16 - length)),
              FoldLane(Shuffle(acc, kShuffle.data() + 32 - length), k128));
  }

  // The CRC of the blocks is their value times x^16 mod P.
  return static_cast<uint16_t>(MulX16ModP(Reduce64(acc)));
}

bool DetectClmul() {
#if defined(ZS_CRC16_CLMUL_X86)
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#else
  return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#endif
}

#else

uint16_t ClmulCrc(const uint8_t* bytes, std::size_t length) { return TableCrc(bytes, length); }

bool DetectClmul() { return false; }

#endif

bool ClmulDetected() {
  static const bool available = DetectClmul();
  return available;
}

// The one decision, for Crc16 and for crc16_impl::Selected (which the tests
// check). Kept here, internal, so that Crc16 inlines it: the exported
// functions are not inlined into each other in a -fPIC build.
inline crc16_impl::Path Select(std::size_t length) {
  return length >= crc16_impl::kClmulMinLength && ClmulDetected() ? crc16_impl::Path::kClmul
                                                                   : crc16_impl::Path::kTable;
}

}  // namespace

namespace crc16_impl {

uint16_t Bitwise(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  unsigned reg = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    reg ^= static_cast<unsigned>(bytes[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000u) ? ((reg << 1) ^ kPoly) : (reg << 1);
    }
    reg &= 0xFFFFu;
  }
  return static_cast<uint16_t>(reg);
}

uint16_t Table(const void* data, std::size_t length) {
  return TableCrc(static_cast<const uint8_t*>(data), length);
}

uint16_t Clmul(const void* data, std::size_t length) {
  return ClmulCrc(static_cast<const uint8_t*>(data), length);
}

bool ClmulAvailable() { return ClmulDetected(); }

Path Selected(std::size_t length) { return Select(length); }

}  // namespace crc16_impl

uint16_t Crc16(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return Select(length) == crc16_impl::Path::kClmul ? ClmulCrc(bytes, length) : TableCrc(bytes, length);
}

}  // namespace zentha_schema::wire
