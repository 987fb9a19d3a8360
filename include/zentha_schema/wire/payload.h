// A message's payload: immutable bytes shared by reference count, and the
// block that frames decoded together share without a count change apiece.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zentha_schema::wire {

// What holds a payload's bytes, counted by the payloads that point into it.
// The count is atomic, since payloads move between threads; the code that
// receives frames changes it once per block rather than once per frame.
class PayloadOwner {
 public:
  PayloadOwner(const PayloadOwner&) = delete;
  PayloadOwner& operator=(const PayloadOwner&) = delete;

  void Acquire() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Gives back `count` references at once; the last one frees the owner.
  // Out of line: one call rather than an atomic sequence at every site.
  void Release(std::size_t count = 1);

  // For one consumer that guards these calls with a lock of its own (the
  // Python frames, with the interpreter lock): a holder that took over a
  // reference (Payload::Detach) joins, and the last to leave gives back every
  // reference the holders took, so holders come and go without an atomic
  // change apiece.
  void JoinLocal() {
    ++local_holders_;
    ++local_references_;
  }
  void LeaveLocal() {
    if (--local_holders_ == 0) Release(std::exchange(local_references_, 0));
  }

 protected:
  using Destroy = void (*)(PayloadOwner*);
  PayloadOwner(std::size_t refs, Destroy destroy) : refs_(refs), destroy_(destroy) {}
  ~PayloadOwner() = default;

 private:
  std::atomic<std::size_t> refs_;
  Destroy destroy_;
  // Guarded by the one consumer's own lock; written by no other thread.
  std::size_t local_holders_ = 0;
  std::size_t local_references_ = 0;
};

// Immutable bytes shared by reference count, so messages move between
// queues, threads and Python without copying their bytes. A payload may own
// its bytes alone or view part of a block it shares with others (frames
// decoded from one read share a few blocks, so receiving costs an allocation
// and a count change per block rather than per frame).
class Payload {
 public:
  Payload() = default;
  Payload(std::string bytes);  // NOLINT(google-explicit-constructor)
  Payload(std::string_view bytes)  // NOLINT(google-explicit-constructor)
      : Payload(std::string(bytes)) {}
  Payload(const char* bytes)  // NOLINT(google-explicit-constructor)
      : Payload(std::string(bytes)) {}
  explicit Payload(const std::shared_ptr<const std::string>& bytes)
      : Payload(bytes, bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0) {}
  // size bytes at data, kept alive (and never modified) by owner.
  template <typename Owner>
  Payload(std::shared_ptr<Owner> owner, const char* data, std::size_t size)
      : Payload(Adopt{}, HoldShared(std::shared_ptr<const void>(std::move(owner))), data, size) {}

  Payload(const Payload& other) : Payload(Adopt{}, other.owner_, other.data_, other.size_) {
    if (owner_ != nullptr) owner_->Acquire();
  }
  Payload(Payload&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Payload& operator=(Payload other) noexcept {
    std::swap(owner_, other.owner_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Payload() {
    if (owner_ != nullptr) owner_->Release();
  }

  std::string_view str() const { return {data(), size_}; }
  operator std::string_view() const { return str(); }  // NOLINT(google-explicit-constructor)
  // Never null: an empty payload points at an empty string.
  const char* data() const { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // What keeps the bytes; null for an empty payload.
  const PayloadOwner* owner() const { return owner_; }
  // Empties this payload and hands its reference to the caller, who gives it
  // back by owner->Release(): a consumer holding many payloads of one owner
  // settles them with one count change.
  PayloadOwner* Detach() {
    data_ = nullptr;
    size_ = 0;
    return std::exchange(owner_, nullptr);
  }

 private:
  friend class PayloadBlock;
  struct Adopt {};
  // An owner holding a reference to what the shared pointer keeps; null for null.
  static PayloadOwner* HoldShared(std::shared_ptr<const void> bytes);
  // Takes over a reference the caller already counted.
  Payload(Adopt, PayloadOwner* owner, const char* data, std::size_t size)
      : owner_(owner), data_(owner != nullptr ? data : nullptr), size_(owner != nullptr ? size : 0) {}

  PayloadOwner* owner_ = nullptr;  // one reference held; null means empty
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// One allocation of `size` bytes into which one thread decodes frames end to
// end, handing each a payload pointing into it. Until the block is let go the
// payloads handed out are counted here, on that thread alone; letting go
// settles them with the shared count in one step. Until then the count holds
// a bias larger than any number of payloads, so a payload copied or freed
// meanwhile (a vector growing, an exception) still counts correctly.
class PayloadBlock {
 public:
  PayloadBlock() = default;
  explicit PayloadBlock(std::size_t size);
  PayloadBlock(PayloadBlock&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        handed_out_(std::exchange(other.handed_out_, 0)),
        size_(std::exchange(other.size_, 0)),
        used_(std::exchange(other.used_, 0)) {}
  PayloadBlock& operator=(PayloadBlock&& other) noexcept {
    PayloadBlock old(std::move(*this));
    owner_ = std::exchange(other.owner_, nullptr);
    handed_out_ = std::exchange(other.handed_out_, 0);
    size_ = std::exchange(other.size_, 0);
    used_ = std::exchange(other.used_, 0);
    return *this;
  }
  ~PayloadBlock() {
    if (owner_ != nullptr) owner_->Release(kBias - handed_out_);
  }

  // The whole allocation's size in bytes, of which used() are taken.
  std::size_t size() const { return size_; }
  std::size_t used() const { return used_; }
  bool Fits(std::size_t bytes) const { return size_ - used_ >= bytes; }
  // Where the next bytes go.
  uint8_t* free_end() const { return Bytes() + used_; }
  // The next `bytes` at free_end() are taken.
  void Use(std::size_t bytes) { used_ += bytes; }
  // A payload of size bytes at data, inside what is used of this block.
  Payload Share(const char* data, std::size_t size) {
    ++handed_out_;
    return Payload(Payload::Adopt{}, owner_, data, size);
  }

  // What the allocation spends beside the bytes.
  static constexpr std::size_t kHeaderBytes = 4 * sizeof(void*);

 private:
  static constexpr std::size_t kBias = std::size_t{1} << (sizeof(std::size_t) * 8 - 2);
  uint8_t* Bytes() const { return reinterpret_cast<uint8_t*>(owner_) + kHeaderBytes; }

  PayloadOwner* owner_ = nullptr;  // holds kBias references until let go
  std::size_t handed_out_ = 0;     // payloads sharing it, not yet in the owner's count
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

}  // namespace zentha_schema::wire
