// Payloads sharing a block: the block is freed exactly when the last payload
// pointing into it goes, whichever order, thread or way (copy, move, detach)
// they go in. This program replaces the global allocation functions to count
// the bytes live, so a test sees the moment a block is freed.
#include "zentha_schema/wire/payload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/counted_allocations.h"

namespace zentha_schema::wire {
namespace {

constexpr std::size_t kBlockBytes = 4000;  // larger than anything else a test allocates

// Signed: something allocated before `before` may be freed meanwhile.
std::ptrdiff_t GrownSince(std::size_t before) { return static_cast<std::ptrdiff_t>(live_bytes.load() - before); }
bool BlockLive(std::size_t before) { return GrownSince(before) >= static_cast<std::ptrdiff_t>(kBlockBytes); }

// A block of `count` payloads of 10 bytes each, "p0........", "p1........",
// ..., taken from the block's free end.
std::vector<Payload> Fill(std::size_t count, PayloadBlock* block) {
  std::vector<Payload> payloads;
  for (std::size_t i = 0; i < count; ++i) {
    char* at = reinterpret_cast<char*>(block->free_end());
    std::memset(at, '.', 10);
    at[0] = 'p';
    at[1] = static_cast<char>('0' + i);
    block->Use(10);
    payloads.push_back(block->Share(at, 10));
  }
  return payloads;
}

std::string Expected(std::size_t i) { return std::string("p") + static_cast<char>('0' + i) + "........"; }

// Whichever order the payloads go in, the block lives exactly until the last.
TEST(PayloadBlock, LivesUntilItsLastPayloadGoes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> release_order;
  };
  const Case cases[] = {
      {"one payload", {0}},
      {"in order", {0, 1, 2, 3, 4}},
      {"last first", {4, 3, 2, 1, 0}},
      {"middle last", {0, 4, 1, 3, 2}},
  };
  for (const Case& c : cases) {
    const std::size_t before = live_bytes.load();
    std::vector<Payload> payloads;
    {
      PayloadBlock block(kBlockBytes);
      payloads = Fill(c.release_order.size(), &block);
    }
    for (std::size_t n = 0; n < c.release_order.size(); ++n) {
      ASSERT_TRUE(BlockLive(before)) << c.name << ": freed with " << c.release_order.size() - n << " left";
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (!payloads[i].empty()) {
          ASSERT_EQ(payloads[i].str(), Expected(i)) << c.name;
        }
      }
      payloads[c.release_order[n]] = Payload();
    }
    payloads.clear();
    payloads.shrink_to_fit();
    EXPECT_EQ(live_bytes.load(), before) << c.name << ": not freed";
  }
}

TEST(PayloadBlock, ABlockNoPayloadTookIsFreedWhenLetGo) {
  const std::size_t before = live_bytes.load();
  {
    PayloadBlock block(kBlockBytes);
    ASSERT_TRUE(BlockLive(before));
  }
  EXPECT_EQ(live_bytes.load(), before);
  {
    PayloadBlock block(kBlockBytes);
    block = PayloadBlock(kBlockBytes);  // the first is let go by the assignment
    ASSERT_LT(GrownSince(before), static_cast<std::ptrdiff_t>(2 * kBlockBytes));
  }
  EXPECT_EQ(live_bytes.load(), before);
}

// Payloads copied, moved and destroyed while their block is still being
// filled (a vector of frames growing, a frame dropped) count as any other.
TEST(PayloadBlock, CopiesAndReleasesWhileTheBlockIsOpenCount) {
  const std::size_t before = live_bytes.load();
  Payload survivor;
  {
    PayloadBlock block(kBlockBytes);
    std::vector<Payload> payloads = Fill(3, &block);
    std::vector<Payload> copies = payloads;
    payloads.clear();
    copies.erase(copies.begin());
    survivor = copies.back();
    copies.clear();
    std::vector<Payload> more = Fill(2, &block);
  }
  ASSERT_TRUE(BlockLive(before));
  EXPECT_EQ(survivor.str(), Expected(2));
  survivor = Payload();
  EXPECT_EQ(live_bytes.load(), before);
}

// A consumer that detaches every payload of a block gives the references
// back in one count change.
TEST(PayloadBlock, DetachedReferencesAreGivenBackTogether) {
  const std::size_t before = live_bytes.load();
  std::vector<Payload> payloads;
  {
    PayloadBlock block(kBlockBytes);
    payloads = Fill(4, &block);
  }
  PayloadOwner* owner = payloads[0].Detach();
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(payloads[0].empty());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(payloads[i].owner(), owner);
    EXPECT_EQ(payloads[i].Detach(), owner);
  }
  owner->Release(3);
  ASSERT_TRUE(BlockLive(before));
  EXPECT_EQ(payloads[3].str(), Expected(3));
  payloads.clear();
  payloads.shrink_to_fit();
  EXPECT_EQ(live_bytes.load(), before);
}

// Holders counted under a consumer's own lock: the owner lives until the
// last of them leaves, whatever the order, and holders may join again after
// all have left (a later batch of frames of the same block).
TEST(PayloadOwner, LocalHoldersGiveTheirReferencesBackWithTheLast) {
  const std::size_t before = live_bytes.load();
  std::vector<Payload> payloads;
  {
    PayloadBlock block(kBlockBytes);
    payloads = Fill(5, &block);
  }
  PayloadOwner* owner = payloads[0].Detach();
  owner->JoinLocal();
  PayloadOwner* second = payloads[1].Detach();
  second->JoinLocal();
  owner->LeaveLocal();
  ASSERT_TRUE(BlockLive(before)) << "freed with a local holder left";
  second->LeaveLocal();
  ASSERT_TRUE(BlockLive(before)) << "freed with payloads left";
  for (std::size_t i = 2; i < 5; ++i) payloads[i].Detach()->JoinLocal();
  for (std::size_t i = 2; i < 4; ++i) {
    owner->LeaveLocal();
    ASSERT_TRUE(BlockLive(before)) << "freed with " << 4 - i << " local holders left";
  }
  owner->LeaveLocal();
  EXPECT_EQ(GrownSince(before), static_cast<std::ptrdiff_t>(payloads.capacity() * sizeof(Payload)));
}

// Payloads of one block released on several threads at once: the count is
// shared, so the block is freed once, by whichever goes last.
TEST(PayloadBlock, PayloadsReleasedOnManyThreadsFreeTheBlockOnce) {
  const std::size_t before = live_bytes.load();
  for (int round = 0; round < 50; ++round) {
    std::vector<std::vector<Payload>> per_thread(4);
    {
      PayloadBlock block(kBlockBytes);
      std::vector<Payload> payloads = Fill(8, &block);
      for (std::size_t i = 0; i < payloads.size(); ++i) per_thread[i % 4].push_back(std::move(payloads[i]));
    }
    std::vector<std::thread> threads;
    for (std::vector<Payload>& mine : per_thread) {
      threads.emplace_back([&mine] {
        std::vector<Payload> copies = mine;
        mine.clear();
        copies.clear();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(live_bytes.load(), before);
}

// Payloads made from a string or a shared pointer own their bytes alone,
// and are counted the same way.
TEST(Payload, OwnersOtherThanBlocksAreFreedWithTheirLastPayload) {
  const std::size_t before = live_bytes.load();
  {
    const Payload a(std::string(kBlockBytes, 'a'));
    const Payload b = a;
    EXPECT_EQ(a.owner(), b.owner());
  }
  EXPECT_EQ(live_bytes.load(), before);
  {
    auto shared = std::make_shared<std::string>(kBlockBytes, 's');
    const Payload view(shared, shared->data() + 1, 3);
    shared.reset();
    ASSERT_TRUE(BlockLive(before));
    EXPECT_EQ(view.str(), "sss");
  }
  EXPECT_EQ(live_bytes.load(), before);
}

}  // namespace
}  // namespace zentha_schema::wire
