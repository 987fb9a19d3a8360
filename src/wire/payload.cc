#include "zentha_schema/wire/payload.h"

#include <new>

namespace zentha_schema::wire {
namespace {

// A payload that owns its bytes alone: one allocation, the owner beside the string.
struct StringOwner final : PayloadOwner {
  explicit StringOwner(std::string moved) : PayloadOwner(1, &Free), bytes(std::move(moved)) {}
  static void Free(PayloadOwner* owner) { delete static_cast<StringOwner*>(owner); }
  std::string bytes;
};

// Bytes kept by whatever a shared pointer owns.
struct SharedPtrOwner final : PayloadOwner {
  explicit SharedPtrOwner(std::shared_ptr<const void> moved) : PayloadOwner(1, &Free), keeps(std::move(moved)) {}
  static void Free(PayloadOwner* owner) { delete static_cast<SharedPtrOwner*>(owner); }
  std::shared_ptr<const void> keeps;
};

// The head of a block's allocation; the block's bytes follow it.
struct BlockOwner final : PayloadOwner {
  explicit BlockOwner(std::size_t refs) : PayloadOwner(refs, &Free) {}
  static void Free(PayloadOwner* owner) {
    static_cast<BlockOwner*>(owner)->~BlockOwner();
    ::operator delete(static_cast<void*>(owner));
  }
};
static_assert(sizeof(BlockOwner) == PayloadBlock::kHeaderBytes);

}  // namespace

void PayloadOwner::Release(std::size_t count) {
  // Release orders this holder's reads of the bytes before the free; acquire
  // makes the freeing thread see every other holder's.
  if (refs_.fetch_sub(count, std::memory_order_acq_rel) == count) destroy_(this);
}

Payload::Payload(std::string bytes) {
  if (bytes.empty()) return;
  auto* owner = new StringOwner(std::move(bytes));
  owner_ = owner;
  data_ = owner->bytes.data();
  size_ = owner->bytes.size();
}

PayloadOwner* Payload::HoldShared(std::shared_ptr<const void> bytes) {
  return bytes ? new SharedPtrOwner(std::move(bytes)) : nullptr;
}

PayloadBlock::PayloadBlock(std::size_t size)
    : owner_(new (::operator new(kHeaderBytes + size)) BlockOwner(kBias)), size_(size) {}

}  // namespace zentha_schema::wire
