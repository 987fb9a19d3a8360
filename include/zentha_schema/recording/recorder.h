// A recording of what a link receives, written without the producer ever
// waiting on the disk: frames and events are appended, under one short lock,
// to an open chunk (MCAP records, or pcapng blocks made from the received
// bytes); a writer thread of the recorder's own compresses full chunks and
// writes them, rotates files and finishes each with its summary. Fed by a
// link's I/O thread as its ReceiveTap, or frame by frame by a program.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zentha_schema/recording/mcap_writer.h"
#include "zentha_schema/transport/receive_tap.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::recording {

enum class RecordingFormat : uint8_t { kMcap, kPcapng };

struct RecorderOptions {
  std::string path;  // "-": standard output (no splitting)
  RecordingFormat format = RecordingFormat::kMcap;
  std::string application;  // the writing program, named in each file's header
  // A file is finished once it holds this many bytes on disk (0: never),
  // or once it has been open this long (0: never), and the next begun when
  // something arrives for it: path "run.mcap" becomes run-00000.mcap, ...
  uint64_t split_bytes = 0;
  int64_t split_ns = 0;
  // Replace what is at a file's path (a regular file or a symbolic link,
  // never followed) instead of failing.
  bool overwrite = false;
  // Frames of these streams only; empty: all.
  std::unordered_set<uint32_t> streams;
  // What may wait for the disk, in bytes and in frames (0: no bound);
  // frames beyond either are dropped and counted.
  std::size_t max_buffered_bytes = std::size_t{256} << 20;
  std::size_t max_buffered_frames = 0;
  // Frames after this many are left out, neither recorded nor dropped (0: no limit).
  uint64_t frame_limit = 0;
  // A chunk waits at most this long before it is written, so a crash loses
  // at most this much of a slow link's traffic.
  int64_t flush_ns = 1'000'000'000;
  int zstd_level = 1;
  // MCAP: a Message Index record per channel and chunk, 16 bytes a message
  // uncompressed, for tools that seek by them; without, readers find time
  // ranges by the chunk indexes and scan the chunks they open.
  bool message_indexes = false;
};

// A failure to open or write a file: errno (0 with `message` for a refusal
// of the recorder's own) and the file's path.
struct RecordingFailure {
  int error = 0;
  std::string path;
  std::string message;
};

// An event as recorded: one of the kinds creader.Event lists.
struct RecordedEvent {
  std::string_view kind;
  uint64_t rx_ns = 0;
  uint64_t count = 0;
  std::string_view detail;
  std::string_view data;  // a corrupt segment's bytes, without its delimiter
};

// The event's JSON as recorded: {"kind","count","detail","data_hex"}.
std::string EventJson(const RecordedEvent& event, bool with_data = true);

class Recorder final : public transport::ReceiveTap {
 public:
  struct Counters {
    uint64_t frames = 0;         // frames recorded (handed to the writer)
    uint64_t events = 0;         // events recorded, the recorder's own drop events included
    uint64_t dropped = 0;        // frames not recorded because the disk fell behind
    uint64_t bytes_written = 0;  // bytes written to every file so far
    uint64_t file_bytes = 0;     // bytes written to the file being written
    uint64_t buffered_bytes = 0; // bytes waiting for the writer thread
    std::optional<RecordingFailure> failure;  // the first failure; writing stopped there
  };

  // Opens the first file and starts the writer thread; nullptr and *failure
  // when the file cannot be opened.
  static std::shared_ptr<Recorder> Open(RecorderOptions options, RecordingFailure* failure);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() override;

  // Any thread. A frame received at rx_ns; `segment` its stuffed line bytes
  // without the delimiter, or empty to have them made from the frame.
  // Frames of streams not chosen are left out. Ignored once closed.
  void AddFrame(const wire::Message& msg, uint64_t rx_ns, std::string_view segment = {});
  // AddFrame for each, under one lock.
  void AddFrames(std::span<const wire::Message> messages, std::span<const uint64_t> rx_ns);
  void AddEvent(const RecordedEvent& event);
  // Any thread. Hands everything added so far to the system and waits until
  // it has been written; false once a failure stopped writing.
  bool Flush();
  // Any thread; once. Writes the rest, finishes the last file and joins the
  // writer thread. The first failure, if any.
  std::optional<RecordingFailure> Close();

  Counters GetCounters() const;
  // Every file begun so far, in order.
  std::vector<std::string> Paths() const;

  // ReceiveTap: a link's segments, overlong runs and changes of state.
  void OnSegments(std::span<const uint8_t> line, std::span<const transport::ReceivedSegment> segments,
                  std::span<const wire::Message> frames, int64_t rx_ns) override;
  void OnOverlongRun(std::size_t bytes, int64_t rx_ns) override;
  void OnState(const transport::LinkStateEvent& event, int64_t wall_ns) override;

 private:
  // The link's state as last recorded (a reopen told as "up"), so that a
  // later file of a split recording can begin by saying it.
  struct LinkStateNote {
    std::string kind;
    std::string detail;
    uint64_t rx_ns = 0;
    uint16_t events_channel = 0;  // MCAP
  };

  // One full chunk (MCAP) or run of blocks (pcapng) on its way to the disk.
  struct Sealed {
    McapChunk chunk;
    std::string blocks;
    std::vector<McapChannel> new_channels;
    // The state before its first item: restated if it begins a file.
    std::optional<LinkStateNote> state_before;
    bool ends_file = false;
    std::size_t bytes = 0;
    std::size_t frames = 0;
  };

  explicit Recorder(RecorderOptions options);
  std::string PathOf(std::size_t index) const;

  // Producer side; mu_ held.
  void AddFrameLocked(const wire::Message& msg, uint64_t rx_ns, std::string_view segment, int64_t now);
  void AddEventLocked(const RecordedEvent& event, int64_t now);
  bool Admit(uint64_t rx_ns, int64_t now);
  void ReportDropsLocked(int64_t now);
  void BeforeAppend(int64_t now);
  void AfterAppend();
  uint16_t ChannelOf(uint32_t stream_id);
  uint16_t EventsChannel();
  void SealLocked(bool ends_file);
  std::size_t OpenBytes() const;

  // Writer thread.
  void WriterLoop();
  void Write(Sealed& sealed);
  bool OpenFile();
  bool RestateLinkState(const LinkStateNote& state);
  void FinishFile();
  bool WriteOut(std::string_view bytes);
  void Fail(int error, std::string message = {});

  const RecorderOptions options_;
  const std::size_t chunk_bytes_;

  mutable std::mutex mu_;
  std::condition_variable work_;     // the writer: something sealed, a flush, or the close
  std::condition_variable written_;  // Flush: the writer caught up
  // Guarded by mu_: the open chunk and what the producer knows of files.
  McapChunk chunk_;
  std::string blocks_;
  std::vector<McapChannel> new_channels_;
  std::unordered_map<uint32_t, uint16_t> channel_of_stream_;
  uint16_t events_channel_ = 0;
  uint16_t channels_made_ = 0;
  std::optional<LinkStateNote> link_state_;  // as of the last item added
  std::optional<LinkStateNote> open_state_;  // as of the open chunk's first item
  int64_t open_since_ns_ = 0;   // monotonic: when the open chunk got its first item
  int64_t file_since_ns_ = 0;   // monotonic: when the producer's current file got its first item
  bool file_has_items_ = false;
  uint64_t producer_file_bytes_ = 0;  // pcapng: exactly what the current file will hold
  uint64_t header_bytes_ = 0;         // pcapng: each file's header
  uint64_t files_ended_seen_ = 0;     // the writer's files_ended_ when last looked at
  std::deque<Sealed> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_frames_ = 0;
  std::size_t open_frames_ = 0;  // frames in the open chunk
  bool writing_ = false;  // the writer holds a sealed item outside the lock
  bool closing_ = false;
  bool closed_ = false;
  uint64_t frames_ = 0;
  uint64_t events_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unreported_drops_ = 0;
  uint64_t first_drop_ns_ = 0;
  std::vector<std::string> paths_;
  std::optional<RecordingFailure> failure_;
  uint64_t bytes_written_ = 0;
  uint64_t file_bytes_ = 0;
  uint64_t files_ended_ = 0;  // files the writer finished by size

  // Writer thread only (and Open before it starts).
  int fd_ = -1;
  std::unique_ptr<McapFile> mcap_;
  std::vector<McapChannel> channels_;  // every channel made, by id - 1
  std::string out_;
  std::thread writer_;
};

}  // namespace zentha_schema::recording
