/*
 * Records received frames and link events to MCAP or pcapng files. Producer calls append under mu_
 * to an open chunk (MCAP) or block buffer (pcapng). SealLocked moves that buffer into queue_ when
 * it reaches chunk size, when a file must end, on Flush or Close, or on a writer tick. One writer
 * thread, started by Open, writes sealed items with the lock released, opens and finishes numbered
 * files split by size or age, and keeps the first failure, after which nothing more is written.
 * Admit drops frames that would exceed the buffering limits and reports them later as a "dropped"
 * event.
 */
#include "zentha_schema/recording/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "zentha_schema/recording/pcapng_writer.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/wire/time.h"

namespace zentha_schema::recording {
namespace {

constexpr std::string_view kStreamTopicPrefix = "/creader/stream/";
constexpr std::string_view kFrameEncoding = "creader-payload";
constexpr std::string_view kEventsTopic = "/creader/events";
constexpr std::string_view kEventsEncoding = "json";
constexpr std::string_view kEventCommentPrefix = "creader event ";
// 1 MiB.
constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 20;
// Split files get smaller chunks, so a file ends near its size: at least this.
constexpr std::size_t kLeastChunkBytes = 4096;
// How often an idle writer wakes to seal by age.
constexpr auto kWriterTick = std::chrono::milliseconds(100);

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out->append(escaped);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

// O_EXCL and O_NOFOLLOW: an existing file is never written through, a
// symbolic link at the path never followed. Replacing removes a regular file
// or a link, never anything else (a device, a directory).
int OpenOutput(const std::string& path, bool overwrite, RecordingFailure* failure) {
  // The path is set in every case; then either error or message tells what went wrong.
  failure->path = path;
  if (path == "-") {
    // "-" writes to a close-on-exec duplicate of stdout, so closing the recording leaves stdout
    // open.
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) failure->error = errno;
    return fd;
  }
  struct stat st {};
  // A path that exists but is neither a regular file nor a link is refused before any open.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    failure->message = "not a regular file; a recording is written to a new file (or '-')";
    return -1;
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.c_str(), kFlags, 0666);
  if (fd < 0 && errno == EEXIST && overwrite) {
    // ENOENT is tolerated, as the file may be gone by then; the open is retried once.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      failure->error = errno;
      return -1;
    }
    fd = open(path.c_str(), kFlags, 0666);
  }
  if (fd < 0) failure->error = errno;
  return fd;
}

// An event other than a corrupt segment with its bytes: a packet of no
// bytes whose comment is the event.
void AppendEventPacket(std::string* out, const RecordedEvent& event) {
  // The comment is the prefix plus the JSON with data_hex; the timestamp is the event's rx_ns.
  AppendPcapngPacket(out, event.rx_ns, {}, /*delimiter=*/false, 0,
                     std::string(kEventCommentPrefix) + EventJson(event));
}

// The kinds that describe the link's state, which a later file restates at its start.
bool IsStateKind(std::string_view kind) {
  return kind == "up" || kind == "reopen" || kind == "down" || kind == "busy" || kind == "waiting";
}

}  // namespace

// Keys come in a fixed order. data_hex is always present but empty when with_data is false; each
// byte becomes two lowercase digits, so 0x0A gives "0a".
std::string EventJson(const RecordedEvent& event, bool with_data) {
  std::string json = "{\"kind\":";
  AppendJsonString(&json, event.kind);
  json += ",\"count\":" + std::to_string(event.count) + ",\"detail\":";
  AppendJsonString(&json, event.detail);
  json += ",\"data_hex\":\"";
  if (with_data) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : event.data) {
      const auto byte = static_cast<unsigned char>(c);
      json.push_back(kHex[byte >> 4]);
      json.push_back(kHex[byte & 0xF]);
    }
  }
  json += "\"}";
  return json;
}

// chunk_bytes_ is a quarter of split_bytes clamped to 4096 bytes through 1 MiB: 8000 gives 4096,
// 10 MB gives 1 MiB, and no split gives 1 MiB.
Recorder::Recorder(RecorderOptions options)
    : options_(std::move(options)),
      chunk_bytes_(options_.split_bytes == 0
                       ? kMaxChunkBytes
                       : std::clamp<std::size_t>(options_.split_bytes / 4, kLeastChunkBytes, kMaxChunkBytes)),
      chunk_(options_.message_indexes) {}

std::shared_ptr<Recorder> Recorder::Open(RecorderOptions options, RecordingFailure* failure) {
  std::shared_ptr<Recorder> recorder(new Recorder(std::move(options)));
  // The first file is opened on the caller's thread, so a bad path fails here and no writer thread
  // is started.
  if (!recorder->OpenFile()) {
    *failure = *recorder->failure_;
    return nullptr;
  }
  if (recorder->options_.format == RecordingFormat::kPcapng) {
    // pcapng size splits are decided on the producer side, so its file byte count starts at the
    // header's size.
    recorder->header_bytes_ = recorder->producer_file_bytes_ = recorder->file_bytes_;
  }
  // The thread holds a plain pointer; Close, which the destructor also calls, joins it.
  recorder->writer_ = std::thread([r = recorder.get()] { r->WriterLoop(); });
  return recorder;
}

Recorder::~Recorder() { Close(); }

std::string Recorder::PathOf(std::size_t index) const {
  // Without splitting, the path is used as is. Otherwise the index goes before the extension:
  // "rec.mcap" with 3 gives "rec-00003.mcap", and ".hidden" gives ".hidden-00003", since a dot
  // that begins the name or lies in a directory name is not an extension.
  if (options_.split_bytes == 0 && options_.split_ns == 0) return options_.path;
  const std::size_t slash = options_.path.rfind('/');
  std::size_t dot = options_.path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    dot = options_.path.size();
  }
  char number[16];
  std::snprintf(number, sizeof number, "-%05zu", index);
  return options_.path.substr(0, dot) + number + options_.path.substr(dot);
}

// ---- Producer side ----

void Recorder::AddFrame(const wire::Message& msg, uint64_t rx_ns, std::string_view segment) {
  const int64_t now = MonotonicNs();
  std::lock_guard lock(mu_);
  AddFrameLocked(msg, rx_ns, segment, now);
}

void Recorder::AddFrames(std::span<const wire::Message> messages, std::span<const uint64_t> rx_ns) {
  const int64_t now = MonotonicNs();
  std::lock_guard lock(mu_);
  // Pairs run to the shorter span. With no segment, pcapng re-encodes each frame.
  for (std::size_t i = 0; i < messages.size() && i < rx_ns.size(); ++i) {
    AddFrameLocked(messages[i], rx_ns[i], {}, now);
  }
}

void Recorder::AddEvent(const RecordedEvent& event) {
  const int64_t now = MonotonicNs();
  std::lock_guard lock(mu_);
  // After Close begins, events are ignored; frames are checked for the same in AddFrameLocked.
  if (closing_) return;
  AddEventLocked(event, now);
}

void Recorder::OnSegments(std::span<const uint8_t> line,
                          std::span<const transport::ReceivedSegment> segments,
                          std::span<const wire::Message> frames, int64_t rx_ns) {
  const int64_t now = MonotonicNs();
  // A negative receive time is recorded as 0.
  const auto time = static_cast<uint64_t>(std::max<int64_t>(rx_ns, 0));
  std::lock_guard lock(mu_);
  for (const transport::ReceivedSegment& segment : segments) {
    // Each segment is a slice of line. A corrupt one becomes a decode_errors event carrying its
    // raw bytes; any other indexes frames by segment.frame.
    const std::string_view bytes(reinterpret_cast<const char*>(line.data()) + segment.begin, segment.size);
    if (segment.frame == transport::ReceivedSegment::kCorrupt) {
      if (!closing_) AddEventLocked({"decode_errors", time, 1, {}, bytes}, now);
    } else {
      AddFrameLocked(frames[segment.frame], time, bytes, now);
    }
  }
}

void Recorder::OnOverlongRun(std::size_t bytes, int64_t rx_ns) {
  const std::string detail = std::to_string(bytes) +
                             " bytes without a delimiter, more than any frame, discarded";
  AddEvent({"decode_errors", static_cast<uint64_t>(std::max<int64_t>(rx_ns, 0)), 1, detail, {}});
}

void Recorder::OnState(const transport::LinkStateEvent& event, int64_t wall_ns) {
  // An open after the first is told as "up" with the reason "reopened".
  const bool reopen = event.state == transport::LinkState::kUp &&
                      event.reason.find("reopen") != std::string::npos;
  AddEvent({reopen ? "reopen" : transport::LinkStateName(event.state),
            static_cast<uint64_t>(std::max<int64_t>(wall_ns, 0)), 0, event.reason, {}});
}

std::size_t Recorder::OpenBytes() const {
  return options_.format == RecordingFormat::kMcap ? chunk_.size() : blocks_.size();
}

// Whether one more item may wait for the disk; a frame that may not is
// counted, and told as a "dropped" event once there is room again.
bool Recorder::Admit(uint64_t rx_ns, int64_t now) {
  // Frame limit 0 means no limit. Both limits count sealed items still waiting for the writer plus
  // the open buffer. Only frames pass through here; events are never dropped.
  const bool room_for_frame = options_.max_buffered_frames == 0 ||
                             queued_frames_ + open_frames_ < options_.max_buffered_frames;
  if (queued_bytes_ + OpenBytes() < options_.max_buffered_bytes && room_for_frame) {
    // Pending drops are reported first, so the "dropped" event comes before the frame just
    // admitted.
    ReportDropsLocked(now);
    return true;
  }
  // The event's time is that of the first drop in a run.
  if (unreported_drops_++ == 0) first_drop_ns_ = rx_ns;
  ++dropped_;
  return false;
}

// The frames dropped since the last report, as one "dropped" event at the
// time of the first of them.
void Recorder::ReportDropsLocked(int64_t now) {
  if (unreported_drops_ == 0) return;
  const std::string detail = "not recorded: the disk did not keep up";
  // Three drops since the last report give one event with count 3.
  const uint64_t count = std::exchange(unreported_drops_, 0);
  AddEventLocked({"dropped", first_drop_ns_, count, detail, {}}, now);
}

void Recorder::BeforeAppend(int64_t now) {
  // The writer increments files_ended_ when an MCAP file passes split_bytes, and the producer sees
  // that here and starts timing a new file.
  if (files_ended_seen_ != files_ended_) {  // the writer ended a file by its size
    files_ended_seen_ = files_ended_;
    file_has_items_ = false;
  }
  // An item arriving after the file's age limit seals first, so the item opens the next file.
  if (options_.split_ns > 0 && file_has_items_ && now - file_since_ns_ >= options_.split_ns) {
    SealLocked(/*ends_file=*/true);
  }
  if (!file_has_items_) {
    file_has_items_ = true;
    file_since_ns_ = now;
  }
  // Remembers when the buffer opened, for flush_ns, and the link state at that moment, so a file
  // that starts with this buffer can restate it.
  if (OpenBytes() == 0) {
    open_since_ns_ = now;
    open_state_ = link_state_;
  }
}

void Recorder::AfterAppend() {
  // pcapng splits on the producer's count. MCAP splits in Write, on the compressed size actually
  // written.
  if (options_.format == RecordingFormat::kPcapng && options_.split_bytes > 0 &&
      producer_file_bytes_ >= options_.split_bytes) {
    SealLocked(/*ends_file=*/true);
  } else if (OpenBytes() >= chunk_bytes_) {
    SealLocked(/*ends_file=*/false);
  }
}

void Recorder::AddFrameLocked(const wire::Message& msg, uint64_t rx_ns, std::string_view segment,
                              int64_t now) {
  if (closing_) return;
  // An empty stream set records all streams. Frames past frame_limit are skipped without being
  // counted as dropped.
  if (!options_.streams.empty() && !options_.streams.contains(msg.stream_id)) return;
  if (options_.frame_limit > 0 && frames_ >= options_.frame_limit) return;
  if (!Admit(rx_ns, now)) return;
  BeforeAppend(now);
  if (options_.format == RecordingFormat::kMcap) {
    const uint16_t channel = ChannelOf(msg.stream_id);
    // ChannelOf returns 0 once all 65535 ids are used.
    if (channel == 0) {  // every channel id taken
      ++dropped_;
      return;
    }
    // MCAP times are unsigned: a negative ts_ns is kept as its two's complement.
    chunk_.AddMessage(channel, msg.seq, rx_ns, static_cast<uint64_t>(TimestampNs(msg.timestamp)),
                      msg.payload.str());
  } else {
    const std::size_t before = blocks_.size();
    // Without the received bytes, the frame is re-encoded with no delimiter; with them, the bytes
    // are kept as received plus a zero delimiter.
    if (segment.empty()) {
      const std::vector<uint8_t> framed = transport::EncodeFramed(msg);
      AppendPcapngPacket(&blocks_, rx_ns,
                         std::string_view(reinterpret_cast<const char*>(framed.data()), framed.size()),
                         /*delimiter=*/false, 0, {});
    } else {
      AppendPcapngPacket(&blocks_, rx_ns, segment, /*delimiter=*/true, 0, {});
    }
    // Only this item's growth of blocks_ is counted.
    producer_file_bytes_ += blocks_.size() - before;
  }
  ++frames_;
  ++open_frames_;
  AfterAppend();
}

void Recorder::AddEventLocked(const RecordedEvent& event, int64_t now) {
  BeforeAppend(now);
  if (options_.format == RecordingFormat::kMcap) {
    const std::string json = EventJson(event);
    // Events go on the events channel with sequence 0 and both times set to rx_ns.
    chunk_.AddMessage(EventsChannel(), 0, event.rx_ns, event.rx_ns, json);
  } else {
    const std::size_t before = blocks_.size();
    if (event.kind == "decode_errors" && !event.data.empty()) {
      // The segment itself, marked inbound and bad; its count and detail,
      // when they say more than "one segment", as the packet's comment.
      const uint32_t error = StuffingFails(event.data) ? kPcapngSymbolError : kPcapngCrcError;
      const bool plain = event.count == 1 && event.detail.empty();
      const std::string comment =
          plain ? std::string() : std::string(kEventCommentPrefix) + EventJson(event, /*with_data=*/false);
      AppendPcapngPacket(&blocks_, event.rx_ns, event.data, /*delimiter=*/true,
                         kPcapngInbound | error, comment);
    } else {
      AppendEventPacket(&blocks_, event);
    }
    producer_file_bytes_ += blocks_.size() - before;
  }
  if (IsStateKind(event.kind)) {
    // "reopen" is stored as "up". The events channel is kept so an MCAP file can restate the state
    // on it.
    link_state_ = LinkStateNote{event.kind == "reopen" ? "up" : std::string(event.kind),
                                std::string(event.detail), event.rx_ns, events_channel_};
  }
  ++events_;
  AfterAppend();
}

// Ids come from one counter shared with the events channel, starting at 1. New channels travel
// with the next sealed item, so the writer's channels_ holds the channel with id n at position n -
// 1, which AddChunk requires.
uint16_t Recorder::ChannelOf(uint32_t stream_id) {
  const auto found = channel_of_stream_.find(stream_id);
  if (found != channel_of_stream_.end()) return found->second;
  if (channels_made_ == UINT16_MAX) return 0;
  const auto id = ++channels_made_;
  const std::string stream = std::to_string(stream_id);
  new_channels_.push_back({id, std::string(kStreamTopicPrefix) + stream, std::string(kFrameEncoding),
                           {{"stream_id", stream}}});
  channel_of_stream_.emplace(stream_id, id);
  return id;
}

// The events channel is created on the first event.
uint16_t Recorder::EventsChannel() {
  if (events_channel_ == 0 && channels_made_ < UINT16_MAX) {
    events_channel_ = ++channels_made_;
    new_channels_.push_back({events_channel_, std::string(kEventsTopic), std::string(kEventsEncoding), {}});
  }
  return events_channel_;
}

void Recorder::SealLocked(bool ends_file) {
  // An empty buffer is sealed only when a file must end, so the writer still learns of the end.
  if (OpenBytes() == 0 && !ends_file) return;
  Sealed sealed;
  sealed.bytes = OpenBytes();
  sealed.frames = std::exchange(open_frames_, 0);
  sealed.ends_file = ends_file;
  if (options_.format == RecordingFormat::kMcap) {
    sealed.chunk = std::move(chunk_);
    chunk_ = McapChunk(options_.message_indexes);
  } else {
    sealed.blocks = std::move(blocks_);
    // Cleared after the move, so the next item starts from an empty string.
    blocks_.clear();
  }
  sealed.new_channels = std::move(new_channels_);
  new_channels_.clear();
  sealed.state_before = std::exchange(open_state_, std::nullopt);
  if (ends_file) {
    file_has_items_ = false;
    // The next pcapng file starts with the header and, when a state is known, the restated state
    // packet. This builds that packet only to count its size, so the producer's count matches what
    // the writer will write.
    producer_file_bytes_ = header_bytes_;
    if (options_.format == RecordingFormat::kPcapng && link_state_) {
      // The next file begins with the state restated (see RestateLinkState).
      std::string restated;
      AppendEventPacket(&restated,
                        {link_state_->kind, link_state_->rx_ns, 0, link_state_->detail, {}});
      producer_file_bytes_ += restated.size();
    }
  }
  // These counts stay until the writer subtracts them after Write.
  queued_bytes_ += sealed.bytes;
  queued_frames_ += sealed.frames;
  queue_.push_back(std::move(sealed));
  work_.notify_one();
}

bool Recorder::Flush() {
  std::unique_lock lock(mu_);
  SealLocked(false);
  // Waits until the queue is empty and the writer is idle, or Close has finished; the result
  // reports any failure so far, not only one from this flush.
  written_.wait(lock, [this] { return (queue_.empty() && !writing_) || closed_; });
  return !failure_;
}

std::optional<RecordingFailure> Recorder::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close only returns the failure.
    if (closing_) return failure_;
    // Pending drops are recorded before the last seal, and closing_ is set after it so nothing
    // else is appended.
    ReportDropsLocked(MonotonicNs());
    SealLocked(false);
    closing_ = true;
    work_.notify_one();
  }
  // Joined outside the lock, because the writer needs mu_ to drain the queue.
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mu_);
  closed_ = true;
  written_.notify_all();
  return failure_;
}

Recorder::Counters Recorder::GetCounters() const {
  std::lock_guard lock(mu_);
  Counters counters;
  counters.frames = frames_;
  counters.events = events_;
  counters.dropped = dropped_;
  counters.bytes_written = bytes_written_;
  counters.file_bytes = file_bytes_;
  counters.buffered_bytes = queued_bytes_ + OpenBytes();
  counters.failure = failure_;
  return counters;
}

std::vector<std::string> Recorder::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

// ---- Writer thread ----

void Recorder::WriterLoop() {
  // The loop exits only with the queue empty and closing_ set, so every item sealed before Close
  // is written.
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) break;
      // Wakes Flush waiters whenever the queue is found empty.
      written_.notify_all();
      work_.wait_for(lock, kWriterTick, [this] { return !queue_.empty() || closing_; });
      const int64_t now = MonotonicNs();
      // An idle file is finished on time; a waiting chunk written on time.
      if (queue_.empty() && !closing_) {
        if (options_.split_ns > 0 && file_has_items_ && now - file_since_ns_ >= options_.split_ns) {
          SealLocked(/*ends_file=*/true);
        } else if (OpenBytes() > 0 && now - open_since_ns_ >= options_.flush_ns) {
          SealLocked(/*ends_file=*/false);
        }
      }
      continue;
    }
    Sealed sealed = std::move(queue_.front());
    queue_.pop_front();
    // writing_ lets Flush wait for the item being written. New channels join channels_ under the
    // lock, before Write reads them.
    writing_ = true;
    for (McapChannel& channel : sealed.new_channels) channels_.push_back(std::move(channel));
    lock.unlock();
    Write(sealed);
    lock.lock();
    writing_ = false;
    queued_bytes_ -= sealed.bytes;
    queued_frames_ -= sealed.frames;
  }
  lock.unlock();
  FinishFile();
  lock.lock();
  written_.notify_all();
}

void Recorder::Write(Sealed& sealed) {
  {
    std::lock_guard lock(mu_);
    // After a failure, items are discarded, though WriterLoop still subtracts their counts.
    if (failure_) return;  // writing stopped at the first failure
  }
  const bool has_content = !sealed.chunk.empty() || !sealed.blocks.empty();
  // After a file ends, the next one opens only when content arrives; it then restates the link
  // state from when the buffer opened.
  if (has_content && fd_ < 0) {
    if (!OpenFile()) return;
    if (sealed.state_before && !RestateLinkState(*sealed.state_before)) return;
  }
  if (has_content) {
    if (options_.format == RecordingFormat::kMcap) {
      out_.clear();
      mcap_->AddChunk(sealed.chunk, channels_, &out_);
      if (!WriteOut(out_)) return;
    } else if (!WriteOut(sealed.blocks)) {
      return;
    }
  }
  bool full = false;
  {
    std::lock_guard lock(mu_);
    full = options_.format == RecordingFormat::kMcap && options_.split_bytes > 0 &&
           file_bytes_ >= options_.split_bytes;
    // Lets BeforeAppend on the producer side see that this file ended.
    if (full) ++files_ended_;
  }
  // An item that ends its file finishes it even when it holds no content.
  if (fd_ >= 0 && (sealed.ends_file || full)) FinishFile();
}

bool Recorder::OpenFile() {
  RecordingFailure failure;
  std::string path;
  {
    std::lock_guard lock(mu_);
    // Files are numbered by how many have been opened; paths_ grows only on success.
    path = PathOf(paths_.size());
  }
  const int fd = OpenOutput(path, options_.overwrite, &failure);
  if (fd < 0) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = failure;
    return false;
  }
  fd_ = fd;
  {
    std::lock_guard lock(mu_);
    paths_.push_back(path);
    file_bytes_ = 0;
  }
  out_.clear();
  if (options_.format == RecordingFormat::kMcap) {
    mcap_ = std::make_unique<McapFile>(options_.application, options_.zstd_level);
    mcap_->Start(&out_);
  } else {
    AppendPcapngHeader(&out_, options_.application);
  }
  // The header counts toward file_bytes_, which starts at 0 here.
  return WriteOut(out_);
}

// A file after the first begins with the link's state as its own event (at
// the time that state began), so that it says the state read alone; read as
// one with the files before it, the repeat is left out.
bool Recorder::RestateLinkState(const LinkStateNote& state) {
  const RecordedEvent event{state.kind, state.rx_ns, 0, state.detail, {}};
  out_.clear();
  if (options_.format == RecordingFormat::kMcap) {
    McapChunk chunk(options_.message_indexes);
    // A one-message chunk on the events channel as it was when the state was noted; AddChunk first
    // writes its channel record into this file.
    chunk.AddMessage(state.events_channel, 0, event.rx_ns, event.rx_ns, EventJson(event));
    mcap_->AddChunk(chunk, channels_, &out_);
  } else {
    AppendEventPacket(&out_, event);
  }
  return WriteOut(out_);
}

void Recorder::FinishFile() {
  if (fd_ < 0) return;
  bool failed = false;
  {
    std::lock_guard lock(mu_);
    failed = failure_.has_value();
  }
  // The MCAP summary is written only when nothing has failed.
  if (!failed && mcap_) {
    out_.clear();
    mcap_->Finish(&out_);
    WriteOut(out_);
  }
  // A finished file is on the disk before the next is begun; a pipe or a
  // terminal cannot be synced and need not be.
  if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) Fail(errno);
  if (close(fd_) != 0 && errno != EINTR) Fail(errno);
  // -1 makes the next item with content open a new file.
  fd_ = -1;
  mcap_.reset();
}

bool Recorder::WriteOut(std::string_view bytes) {
  while (!bytes.empty()) {
    // Writes loop over partial results and retry on EINTR; the counters are updated per write.
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    bytes_written_ += static_cast<uint64_t>(n);
    file_bytes_ += static_cast<uint64_t>(n);
  }
  return true;
}

void Recorder::Fail(int error, std::string message) {
  std::lock_guard lock(mu_);
  // Only the first failure is kept; its path is the last file opened, or the configured path when
  // none was opened.
  if (failure_) return;
  failure_ = RecordingFailure{error, paths_.empty() ? options_.path : paths_.back(), std::move(message)};
}

}  // namespace zentha_schema::recording
