// Decodes a capture of `frames` frames of `payload` bytes `reads` times,
// destroying the frames each time: bench/aarch64_count.sh runs it under
// qemu-user's per-instruction trace, where the difference between two read
// counts is the cost of decoding and freeing alone.
//   aarch64_extract_count PAYLOAD FRAMES READS
#include <cstdint>
#include <cstdlib>
#include <sys/single_threaded.h>
#include <string>
#include <vector>
#include "zentha_schema/transport/framing.h"
int main(int argc, char** argv) {
  // Counted as a process with an I/O thread: libstdc++ skips atomics in a single-threaded one.
  __libc_single_threaded = 0;
  const std::size_t payload = std::strtoul(argv[1], nullptr, 10), frames = std::strtoul(argv[2], nullptr, 10),
                    reads = std::strtoul(argv[3], nullptr, 10);
  std::vector<uint8_t> capture;
  for (std::size_t i = 0; i < frames; ++i) {
    zentha_schema::wire::Message m{};
    m.stream_id = 7; m.seq = static_cast<uint32_t>(i + 1); m.timestamp = {1'700'000'000 + static_cast<int64_t>(i), 123456789};
    std::string p(payload, '\0');
    for (std::size_t k = 0; k < payload; ++k) p[k] = static_cast<char>((i + k) & 0xFF);
    m.payload = zentha_schema::wire::Payload(std::move(p));
    const auto f = zentha_schema::transport::EncodeFramed(m);
    capture.insert(capture.end(), f.begin(), f.end());
  }
  uint64_t corrupt = 0;
  std::size_t got = 0;
  for (std::size_t r = 0; r < reads; ++r) {
    std::vector<zentha_schema::wire::Message> out;
    zentha_schema::transport::ExtractFramesFrom(capture, &out, &corrupt);
    got += out.size();
  }
  return got == frames * reads ? 0 : 1;
}
