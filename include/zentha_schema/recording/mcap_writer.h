// MCAP, the robotics log format, written a chunk at a time: a producer fills
// an McapChunk with message records; the thread that owns the file turns each
// full chunk into a compressed Chunk record, with Message Index records when
// asked (McapFile), and ends the file with a summary (channels, statistics,
// chunk indexes, summary offsets) and a footer, CRC-32s throughout, so both
// streaming and seeking readers open it and a file cut short is readable up
// to its last whole chunk. Message indexes are uncompressed, 16 bytes a
// message: more than a small frame's compressed record. A seeking reader
// finds time ranges by the chunk indexes alone and scans a chunk it opens.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ZSTD_CCtx_s;

namespace zentha_schema::recording {

struct McapChannel {
  uint16_t id = 0;  // from 1
  std::string topic;
  std::string message_encoding;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Message records in file order, with what a Chunk record and its indexes
// say about them. One thread at a time.
class McapChunk {
 public:
  struct ChannelIndex {
    uint16_t channel = 0;
    uint64_t messages = 0;
    // (log time, offset in records) of each message; kept only when indexing.
    std::vector<std::pair<uint64_t, uint64_t>> entries;
  };

  explicit McapChunk(bool message_indexes = false) : message_indexes_(message_indexes) {}

  // One Message record. `data` is written as given.
  void AddMessage(uint16_t channel, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                  std::string_view data);
  bool empty() const { return message_count_ == 0; }
  // The records' size before compression.
  std::size_t size() const { return records_.size(); }
  void Clear();

  const std::string& records() const { return records_; }
  uint64_t message_count() const { return message_count_; }
  uint64_t start_time() const { return start_time_; }
  uint64_t end_time() const { return end_time_; }
  bool message_indexes() const { return message_indexes_; }
  // Per channel with messages here, in the order first used.
  const std::vector<ChannelIndex>& indexes() const { return indexes_; }

 private:
  bool message_indexes_;
  std::string records_;
  uint64_t message_count_ = 0;
  uint64_t start_time_ = 0;
  uint64_t end_time_ = 0;
  std::vector<ChannelIndex> indexes_;
  // Position in indexes_ by channel id, plus one; 0: not used here yet.
  std::vector<uint32_t> index_of_channel_;
};

// One MCAP file's bytes, appended to a caller's buffer as it goes. One thread.
class McapFile {
 public:
  // `library` goes into the Header record; the profile is empty.
  explicit McapFile(std::string_view library, int zstd_level);
  McapFile(const McapFile&) = delete;
  McapFile& operator=(const McapFile&) = delete;
  ~McapFile();

  // Appends the magic and the Header record.
  void Start(std::string* out);
  // Appends, for each channel of the chunk not yet in this file, its Channel
  // record (from `channels`, indexed by id - 1), then the chunk, compressed
  // with zstd, and its Message Index records if it kept them. An empty chunk
  // adds nothing.
  void AddChunk(const McapChunk& chunk, std::span<const McapChannel> channels, std::string* out);
  // Appends Data End, the summary, the footer and the closing magic.
  void Finish(std::string* out);
  // Bytes appended so far.
  uint64_t size() const { return offset_; }

 private:
  struct ChunkIndex {
    uint64_t start_time, end_time, offset, length, compressed_size, uncompressed_size;
    std::vector<std::pair<uint16_t, uint64_t>> message_index_offsets;
    uint64_t message_index_length;
  };
  void Append(std::string* out, std::string_view bytes);

  std::string library_;
  ZSTD_CCtx_s* zstd_;
  std::string compressed_;  // reused for every chunk
  std::string record_;      // reused for every record built
  uint64_t offset_ = 0;
  uint32_t data_crc_ = 0;
  std::vector<McapChannel> channels_;  // in this file, in the order written
  std::vector<bool> channel_written_;  // by channel id
  std::map<uint16_t, uint64_t> channel_message_counts_;
  uint64_t message_count_ = 0;
  uint64_t start_time_ = 0;
  uint64_t end_time_ = 0;
  std::vector<ChunkIndex> chunk_indexes_;
};

}  // namespace zentha_schema::recording
