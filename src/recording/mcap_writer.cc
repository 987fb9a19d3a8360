/*
 * Builds MCAP recordings in memory. McapChunk collects one chunk's Message records, its time range
 * and per-channel message indexes. McapFile turns each chunk into a zstd-compressed Chunk record,
 * writes each channel's record just before the first chunk that uses it, and keeps a running CRC
 * of the data section. Finish then writes DataEnd, a summary of offset groups, the footer and the
 * closing magic. The calls must come in the order Start, then any number of AddChunk, then Finish.
 * Every emitted byte passes through Append, so offset_ is the absolute file position, provided the
 * caller writes out's bytes to the file in order.
 */
#include "zentha_schema/recording/mcap_writer.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "zentha_schema/recording/crc32.h"

namespace zentha_schema::recording {
namespace {

// Opening and closing bytes of every file: Start writes them before the Header record and Finish
// writes them after the Footer.
constexpr std::string_view kMagic("\x89MCAP0\r\n", 8);

// Each record is this one-byte opcode, a 64-bit body length, then the body.
enum Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachmentIndex = 0x0A,
  kStatistics = 0x0B,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// Every integer is little-endian, as on every host this builds for.
static_assert(std::endian::native == std::endian::little);

// Appends the value's raw bytes in host order, which is why the little-endian assertion above
// matters.
template <typename T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Overwrites bytes already appended, to back-fill a length reserved earlier; at + sizeof value
// must lie within out.
template <typename T>
void PutAt(std::string* out, std::size_t at, T value) {
  std::memcpy(out->data() + at, &value, sizeof value);
}

// A 32-bit byte count, then the bytes with no terminator.
void PutString(std::string* out, std::string_view s) {
  Put<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

// Starts a record: its opcode and a length filled in by EndRecord.
std::size_t BeginRecord(std::string* out, Opcode opcode) {
  out->push_back(static_cast<char>(opcode));
  // Returns the position of the length field, not of the opcode: starting from an empty string,
  // the opcode lands at 0 and at is 1.
  const std::size_t at = out->size();
  Put<uint64_t>(out, 0);
  return at;
}

void EndRecord(std::string* out, std::size_t at) {
  // The length counts only the body after the 8-byte field: with at 1 and the string grown to 25
  // bytes, 25 - 1 - 8 = 16.
  PutAt<uint64_t>(out, at, out->size() - at - 8);
}

// Schema id 0 means the channel has no schema. The metadata map is prefixed by its byte length,
// not by its entry count, so that length is reserved and filled in afterwards.
void PutChannel(std::string* out, const McapChannel& channel) {
  const std::size_t at = BeginRecord(out, kChannel);
  Put<uint16_t>(out, channel.id);
  Put<uint16_t>(out, 0);  // no schema
  PutString(out, channel.topic);
  PutString(out, channel.message_encoding);
  const std::size_t map_at = out->size();
  Put<uint32_t>(out, 0);
  for (const auto& [key, value] : channel.metadata) {
    PutString(out, key);
    PutString(out, value);
  }
  // One pair "k" and "v" gives 4 + 1 + 4 + 1 = 10.
  PutAt<uint32_t>(out, map_at, static_cast<uint32_t>(out->size() - map_at - 4));
  EndRecord(out, at);
}

// A byte view of the string for Crc32, valid only while s is alive.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void McapChunk::AddMessage(uint16_t channel, uint32_t sequence, uint64_t log_time,
                           uint64_t publish_time, std::string_view data) {
  // The record's position in the uncompressed records, which the message index stores for each
  // message.
  const uint64_t offset = records_.size();
  records_.push_back(static_cast<char>(kMessage));
  // The body length is 22 fixed bytes plus the data: a 10-byte payload gives 32.
  Put<uint64_t>(&records_, 2 + 4 + 8 + 8 + data.size());
  Put<uint16_t>(&records_, channel);
  Put<uint32_t>(&records_, sequence);
  Put<uint64_t>(&records_, log_time);
  Put<uint64_t>(&records_, publish_time);
  records_.append(data);
  // The first message sets both ends of the range, so a zero log_time is still taken as the start.
  if (message_count_ == 0) {
    start_time_ = end_time_ = log_time;
  } else {
    start_time_ = std::min(start_time_, log_time);
    end_time_ = std::max(end_time_, log_time);
  }
  ++message_count_;
  // index_of_channel_ maps a channel id to its 1-based position in indexes_, with 0 meaning none
  // yet. Channel 5 grows it to 6 slots.
  if (index_of_channel_.size() <= channel) index_of_channel_.resize(channel + 1u, 0);
  uint32_t& slot = index_of_channel_[channel];
  if (slot == 0) {
    indexes_.push_back({channel, 0, {}});
    // Stored after push_back, so the slot holds the 1-based position, and indexes_ keeps the
    // channels in first-seen order.
    slot = static_cast<uint32_t>(indexes_.size());
  }
  ChannelIndex& index = indexes_[slot - 1];
  ++index.messages;
  // Per-message entries are kept only when message indexes are on; the per-channel count is always
  // kept.
  if (message_indexes_) index.entries.emplace_back(log_time, offset);
}

void McapChunk::Clear() {
  records_.clear();
  message_count_ = 0;
  start_time_ = end_time_ = 0;
  // Zeroes only the slots that were used, keeping the lookup's size. After Clear every slot is 0
  // again, which AddMessage relies on.
  for (const ChannelIndex& index : indexes_) index_of_channel_[index.channel] = 0;
  indexes_.clear();
}

// One compression context is reused for every chunk, with its level set once here.
McapFile::McapFile(std::string_view library, int zstd_level)
    : library_(library), zstd_(ZSTD_createCCtx()) {
  if (zstd_ == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(zstd_, ZSTD_c_compressionLevel, zstd_level);
}

McapFile::~McapFile() { ZSTD_freeCCtx(zstd_); }

// Every byte handed to the caller goes through here, so offset_ stays the position of the next
// byte, which the chunk, index and summary offsets are built from.
void McapFile::Append(std::string* out, std::string_view bytes) {
  out->append(bytes);
  offset_ += bytes.size();
}

void McapFile::Start(std::string* out) {
  record_.assign(kMagic);
  const std::size_t at = BeginRecord(&record_, kHeader);
  PutString(&record_, "");  // profile
  PutString(&record_, library_);
  EndRecord(&record_, at);
  // The Header and the magic enter data_crc_, so the DataEnd CRC covers the file from its first
  // byte.
  data_crc_ = Crc32(Bytes(record_), data_crc_);
  Append(out, record_);
}

void McapFile::AddChunk(const McapChunk& chunk, std::span<const McapChannel> channels,
                        std::string* out) {
  // An empty chunk writes nothing, not even its channels.
  if (chunk.empty()) return;
  record_.clear();
  for (const McapChunk::ChannelIndex& channel_index : chunk.indexes()) {
    const uint16_t id = channel_index.channel;
    if (channel_written_.size() <= id) channel_written_.resize(id + 1u, false);
    if (channel_written_[id]) continue;
    channel_written_[id] = true;
    // channels is indexed by id - 1, so the span must hold the channel with id n at position n -
    // 1. channels_ keeps a copy for the summary.
    channels_.push_back(channels[id - 1u]);
    PutChannel(&record_, channels_.back());
  }
  // The chunk starts after the channel records just put in record_; offset_ has not advanced yet
  // because record_ is appended at the end.
  const uint64_t chunk_offset = offset_ + record_.size();

  const std::string& records = chunk.records();
  // The worst-case bound lets a single compress call always fit.
  compressed_.resize(ZSTD_compressBound(records.size()));
  const std::size_t compressed_size =
      ZSTD_compress2(zstd_, compressed_.data(), compressed_.size(), records.data(), records.size());
  if (ZSTD_isError(compressed_size)) throw std::runtime_error(ZSTD_getErrorName(compressed_size));
  const std::size_t at = BeginRecord(&record_, kChunk);
  Put<uint64_t>(&record_, chunk.start_time());
  Put<uint64_t>(&record_, chunk.end_time());
  Put<uint64_t>(&record_, records.size());
  // The CRC is of the uncompressed records.
  Put<uint32_t>(&record_, Crc32(Bytes(records)));
  PutString(&record_, "zstd");
  Put<uint64_t>(&record_, compressed_size);
  record_.append(compressed_.data(), compressed_size);
  EndRecord(&record_, at);

  // The length spans the whole Chunk record, opcode and length field included. The message index
  // offsets and length are filled in below.
  ChunkIndex index{chunk.start_time(), chunk.end_time(), chunk_offset,
                   offset_ + record_.size() - chunk_offset, compressed_size, records.size(), {}, 0};
  const uint64_t indexes_offset = offset_ + record_.size();
  for (const auto& [id, messages, entries] : chunk.indexes()) {
    // Totals for Statistics are counted even when no message indexes are written.
    channel_message_counts_[id] += messages;
    if (!chunk.message_indexes()) continue;
    index.message_index_offsets.emplace_back(id, offset_ + record_.size());
    const std::size_t index_at = BeginRecord(&record_, kMessageIndex);
    Put<uint16_t>(&record_, id);
    // The byte length of the entry array, 16 bytes per time and offset pair.
    Put<uint32_t>(&record_, static_cast<uint32_t>(entries.size() * 16));
    for (const auto& [time, offset] : entries) {
      Put<uint64_t>(&record_, time);
      Put<uint64_t>(&record_, offset);
    }
    EndRecord(&record_, index_at);
  }
  index.message_index_length = offset_ + record_.size() - indexes_offset;
  // Orders the pairs by channel id, so the chunk index lists them by id whatever order the
  // channels were first seen in.
  std::sort(index.message_index_offsets.begin(), index.message_index_offsets.end());

  if (message_count_ == 0) {
    start_time_ = chunk.start_time();
    end_time_ = chunk.end_time();
  } else {
    start_time_ = std::min(start_time_, chunk.start_time());
    end_time_ = std::max(end_time_, chunk.end_time());
  }
  message_count_ += chunk.message_count();
  chunk_indexes_.push_back(std::move(index));
  // The CRC covers the channel records, the chunk and its message indexes together, in file order.
  data_crc_ = Crc32(Bytes(record_), data_crc_);
  Append(out, record_);
}

// DataEnd carries the CRC of everything written since the magic. The summary is built in its own
// string; each group's start is made absolute by adding summary_start.
void McapFile::Finish(std::string* out) {
  record_.clear();
  std::size_t at = BeginRecord(&record_, kDataEnd);
  Put<uint32_t>(&record_, data_crc_);
  EndRecord(&record_, at);
  Append(out, record_);

  // The summary, as groups each named by a Summary Offset record.
  const uint64_t summary_start = offset_;
  std::string summary;
  std::vector<std::tuple<Opcode, uint64_t, uint64_t>> groups;
  // Runs write, then records the group's opcode, absolute start and byte length; an empty group is
  // still listed, with length 0.
  const auto group = [&](Opcode opcode, auto&& write) {
    const std::size_t begin = summary.size();
    write();
    groups.emplace_back(opcode, summary_start + begin, summary.size() - begin);
  };
  group(kSchema, [] {});
  group(kChannel, [&] {
    for (const McapChannel& channel : channels_) PutChannel(&summary, channel);
  });
  group(kStatistics, [&] {
    at = BeginRecord(&summary, kStatistics);
    Put<uint64_t>(&summary, message_count_);
    Put<uint16_t>(&summary, 0);  // schemas
    Put<uint32_t>(&summary, static_cast<uint32_t>(channels_.size()));
    Put<uint32_t>(&summary, 0);  // attachments
    Put<uint32_t>(&summary, 0);  // metadata
    Put<uint32_t>(&summary, static_cast<uint32_t>(chunk_indexes_.size()));
    Put<uint64_t>(&summary, start_time_);
    Put<uint64_t>(&summary, end_time_);
    // Ten bytes per entry: a 2-byte channel id and an 8-byte count.
    Put<uint32_t>(&summary, static_cast<uint32_t>(channel_message_counts_.size() * 10));
    for (const auto& [id, count] : channel_message_counts_) {
      Put<uint16_t>(&summary, id);
      Put<uint64_t>(&summary, count);
    }
    EndRecord(&summary, at);
  });
  group(kChunkIndex, [&] {
    for (const ChunkIndex& index : chunk_indexes_) {
      at = BeginRecord(&summary, kChunkIndex);
      Put<uint64_t>(&summary, index.start_time);
      Put<uint64_t>(&summary, index.end_time);
      Put<uint64_t>(&summary, index.offset);
      Put<uint64_t>(&summary, index.length);
      // Ten bytes per entry again: a 2-byte channel id and an 8-byte offset.
      Put<uint32_t>(&summary, static_cast<uint32_t>(index.message_index_offsets.size() * 10));
      for (const auto& [id, offset] : index.message_index_offsets) {
        Put<uint16_t>(&summary, id);
        Put<uint64_t>(&summary, offset);
      }
      Put<uint64_t>(&summary, index.message_index_length);
      PutString(&summary, "zstd");
      Put<uint64_t>(&summary, index.compressed_size);
      Put<uint64_t>(&summary, index.uncompressed_size);
      EndRecord(&summary, at);
    }
  });
  group(kAttachmentIndex, [] {});
  group(kMetadataIndex, [] {});
  // The Summary Offset records follow all the groups, and the footer points at their start.
  const uint64_t summary_offset_start = summary_start + summary.size();
  for (const auto& [opcode, start, length] : groups) {
    at = BeginRecord(&summary, kSummaryOffset);
    summary.push_back(static_cast<char>(opcode));
    Put<uint64_t>(&summary, start);
    Put<uint64_t>(&summary, length);
    EndRecord(&summary, at);
  }

  // The footer's CRC covers the summary and the footer up to the CRC itself.
  std::string footer;
  at = BeginRecord(&footer, kFooter);
  Put<uint64_t>(&footer, summary_start);
  Put<uint64_t>(&footer, summary_offset_start);
  const uint32_t summary_crc = Crc32(Bytes(footer), Crc32(Bytes(summary)));
  Put<uint32_t>(&footer, summary_crc);
  EndRecord(&footer, at);
  // File order is DataEnd, summary, footer, then the magic again.
  Append(out, summary);
  Append(out, footer);
  Append(out, kMagic);
}

}  // namespace zentha_schema::recording
