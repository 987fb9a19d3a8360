/*
 * Pins down how Payload and Message hold their bytes. A Payload copy shares its bytes, a move
 * keeps the same pointer, and an adopted shared string is used in place. A view into a shared
 * buffer keeps that buffer alive after the caller's pointer is reset. A value-initialised Message
 * is all zero, and its copies share both the payload and the framed encoding.
 */
#include "zentha_schema/wire/message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zentha_schema::wire {
namespace {

TEST(Payload, EmptyPayloadIsUsable) {
  const Payload empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.str(), "");
  // Even with size 0, data() must be non-null and point at a NUL.
  ASSERT_NE(empty.data(), nullptr);
  EXPECT_EQ(*empty.data(), '\0');
}

TEST(Payload, CopiesShareBytesAndMovesTransferThem) {
  // The explicit length keeps the embedded NUL, giving 7 bytes rather than 3.
  const Payload original(std::string("abc\0def", 7));
  const Payload copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  // Equal pointers show that the copy reuses the bytes instead of duplicating them.
  EXPECT_EQ(copy.data(), original.data());
  EXPECT_EQ(copy.size(), 7u);

  Payload source = original;
  const char* bytes = source.data();
  const Payload moved = std::move(source);
  // The pointer taken before the move is still the moved-to payload's data.
  EXPECT_EQ(moved.data(), bytes);
}

TEST(Payload, AdoptsSharedStringWithoutCopy) {
  auto shared = std::make_shared<const std::string>("xyz");
  const Payload adopted(shared);
  EXPECT_EQ(adopted.data(), shared->data());
  EXPECT_EQ(static_cast<std::string_view>(adopted), "xyz");
}

// Frames decoded together view one buffer; the last of them to go frees it.
TEST(Payload, ViewsKeepTheirSharedBufferAlive) {
  auto block = std::make_shared<std::string>("headerPAYLOADtail");
  const std::weak_ptr<std::string> watch = block;
  // Offsets index into "headerPAYLOADtail": 6 with length 7 gives "PAYLOAD", and 13 with length 4
  // gives "tail".
  Payload first(block, block->data() + 6, 7);
  const Payload second(block, block->data() + 13, 4);
  block.reset();
  EXPECT_EQ(first.str(), "PAYLOAD");
  first = Payload();
  // Only second still refers to the buffer here, and that alone must keep it alive.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(second.str(), "tail");
}

TEST(Payload, ConstructorsTakeTheBytesGiven) {
  EXPECT_EQ(Payload("hi").str(), "hi");
  // A string_view keeps its given length of 3 across the embedded NUL.
  EXPECT_EQ(Payload(std::string_view("a\0b", 3)).size(), 3u);
  EXPECT_EQ(Payload(std::string(300, 'z')).size(), 300u);
}

TEST(Message, ValueInitialisedIsZero) {
  const Message msg{};
  EXPECT_EQ(msg.stream_id, 0u);
  EXPECT_EQ(msg.seq, 0u);
  EXPECT_EQ(msg.timestamp.seconds, 0);
  EXPECT_EQ(msg.timestamp.nanos, 0);
  EXPECT_TRUE(msg.payload.empty());
  EXPECT_FALSE(msg.bulk || msg.keyframe || msg.decimatable || msg.no_degrade);
  EXPECT_EQ(msg.framed, nullptr);
}

TEST(Message, CopySharesPayloadAndEncoding) {
  Message msg{};
  msg.payload = Payload("payload");
  msg.framed = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 0});
  const Message copy = msg;
  EXPECT_EQ(copy.payload.data(), msg.payload.data());
  EXPECT_EQ(copy.framed, msg.framed);
  // Exactly two holders, msg and copy, show that copying a Message shares framed rather than
  // cloning it.
  EXPECT_EQ(msg.framed.use_count(), 2);
}

}  // namespace
}  // namespace zentha_schema::wire
