// The direct header decoder against nanopb: on any bytes DecodeHeader must
// give nanopb's verdict and fields, and whatever the direct path accepts,
// nanopb must decode to the same fields. The same header bytes inside a
// frame with a valid checksum must then leave ExtractFrames with the same
// verdict, so the whole receive path agrees with nanopb. EncodeHeader must
// write nanopb's bytes for every header, decoded or made of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "zentha_schema/transport/framing.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/crc16.h"
#include "zentha_schema/wire/codec/header.h"

namespace {

using zentha_schema::wire::DecodeCanonicalHeader;
using zentha_schema::wire::DecodeHeader;
using zentha_schema::wire::DecodeHeaderWithNanopb;
using zentha_schema::wire::DirectHeader;
using Header = zentha_schema_v1_wire_Header;

class Discard : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

Discard g_diagnostics;

bool SameFields(const Header& a, const Header& b) {
  return a.stream_id == b.stream_id && a.seq == b.seq && a.has_timestamp == b.has_timestamp &&
         a.timestamp.seconds == b.timestamp.seconds && a.timestamp.nanos == b.timestamp.nanos;
}

void CheckReceivedInAFrame(std::string_view header_bytes, bool valid, const Header& expected) {
  std::string frame(1, static_cast<char>(header_bytes.size()));
  frame.append(header_bytes);
  frame.append("payload");
  const uint16_t crc = zentha_schema::wire::Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  std::vector<uint8_t> stream = zentha_schema::wire::CobsEncode(frame);
  stream.push_back(0);

  uint64_t corrupt = 0;
  const std::vector<zentha_schema::wire::Message> got =
      zentha_schema::transport::ExtractFrames(stream, &corrupt);
  if (got.size() != (valid ? 1u : 0u) || corrupt != (valid ? 0u : 1u)) abort();
  if (!valid) return;
  const auto& msg = got[0];
  if (msg.stream_id != expected.stream_id || msg.seq != expected.seq ||
      msg.timestamp.seconds != expected.timestamp.seconds ||
      msg.timestamp.nanos != expected.timestamp.nanos || msg.payload.str() != "payload") {
    abort();
  }
}

// The direct encoder against nanopb's, on the header that was just decoded
// and on one whose fields are the input's first bytes taken as numbers.
void CheckEncodersAgree(const Header& header) {
  uint8_t direct[zentha_schema::wire::kMaxHeaderBytes];
  uint8_t by_nanopb[zentha_schema::wire::kMaxHeaderBytes];
  const std::size_t len = zentha_schema::wire::EncodeHeader(header, direct);
  if (len != zentha_schema::wire::EncodeHeaderWithNanopb(header, by_nanopb) ||
      std::memcmp(direct, by_nanopb, len) != 0) {
    abort();
  }
}

Header FieldsFromBytes(const uint8_t* data, std::size_t size) {
  uint8_t raw[21] = {};
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  Header header = zentha_schema_v1_wire_Header_init_zero;
  std::memcpy(&header.stream_id, raw, 4);
  std::memcpy(&header.seq, raw + 4, 4);
  std::memcpy(&header.timestamp.seconds, raw + 8, 8);
  std::memcpy(&header.timestamp.nanos, raw + 16, 4);
  header.has_timestamp = (raw[20] & 1) == 0;
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cerr.rdbuf(&g_diagnostics);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Header by_nanopb;
  const bool nanopb_ok = DecodeHeaderWithNanopb(bytes, &by_nanopb);

  Header direct;
  if (DecodeCanonicalHeader(bytes, &direct) == DirectHeader::kDecoded &&
      (!nanopb_ok || !SameFields(direct, by_nanopb))) {
    abort();
  }
  Header decoded;
  const bool ok = DecodeHeader(bytes, &decoded);
  if (ok != nanopb_ok || (ok && !SameFields(decoded, by_nanopb))) abort();

  if (nanopb_ok) CheckEncodersAgree(by_nanopb);
  CheckEncodersAgree(FieldsFromBytes(data, size));

  // The length byte limits a header to 255 bytes.
  if (size <= 255) CheckReceivedInAFrame(bytes, nanopb_ok, by_nanopb);
  return 0;
}
