// The bounded queue of a viewer link's replies: which replies replace each
// other, the order they leave in, the two bounds, and the encryption of
// waiting replies when the link's key changes.
#include "engine/ReplyQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ByteBuffer Text(const std::string& text) { return ByteBuffer(text.data(), static_cast<u32>(text.size())); }

std::string AsText(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

ReplyQueue::Reply Make(const std::string& text, u8 kind = 0, bool encrypt = false) {
  return ReplyQueue::Reply{Text(text), kind, encrypt};
}

std::vector<std::string> Drain(ReplyQueue& queue) {
  std::vector<std::string> out;
  while (!queue.Empty()) out.push_back(AsText(queue.Pop().message));
  return out;
}

TEST(ReplyQueueTest, ANewReplyOfAKindReplacesTheWaitingOneAndOthersKeepTheirOrder) {
  ReplyQueue queue(1000, 100);
  ASSERT_TRUE(queue.Push(Make("live-1", 0x11)));
  ASSERT_TRUE(queue.Push(Make("info")));
  ASSERT_TRUE(queue.Push(Make("preview-1", 0x10)));
  ASSERT_TRUE(queue.Push(Make("list")));
  ASSERT_TRUE(queue.Push(Make("live-2", 0x11)));
  ASSERT_TRUE(queue.Push(Make("info")));  // kind 0: kept, even when alike
  ASSERT_TRUE(queue.Push(Make("live-3", 0x11)));
  EXPECT_EQ(queue.Count(), 5u);
  EXPECT_EQ(queue.Bytes(), 4u + 9 + 4 + 4 + 6);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"info", "preview-1", "list", "info", "live-3"}));
  EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(ReplyQueueTest, AReplyThatWouldPassABoundIsRefusedAndChangesNothing) {
  ReplyQueue by_bytes(10, 100);
  ASSERT_TRUE(by_bytes.Push(Make("aaaa", 0x11)));
  ASSERT_TRUE(by_bytes.Push(Make("bbbb")));
  EXPECT_FALSE(by_bytes.Push(Make("ccc")));
  // A replacement is counted without the reply it replaces.
  EXPECT_TRUE(by_bytes.Push(Make("dddddd", 0x11)));
  EXPECT_FALSE(by_bytes.Push(Make("eeeeeee", 0x11))) << "4 + 7 bytes";
  EXPECT_EQ(by_bytes.Bytes(), 10u);
  EXPECT_EQ(Drain(by_bytes), (std::vector<std::string>{"bbbb", "dddddd"}));

  ReplyQueue by_count(1000, 2);
  ASSERT_TRUE(by_count.Push(Make("a")));
  ASSERT_TRUE(by_count.Push(Make("b", 0x10)));
  EXPECT_FALSE(by_count.Push(Make("c")));
  EXPECT_TRUE(by_count.Push(Make("d", 0x10)));
  EXPECT_EQ(Drain(by_count), (std::vector<std::string>{"a", "d"}));

  // One reply larger than the byte bound waits alone (a link that keeps up
  // must not close for one large reply); nothing more may join it.
  ReplyQueue large(10, 100);
  EXPECT_TRUE(large.Push(Make("0123456789abc")));
  EXPECT_FALSE(large.Push(Make("x")));
  EXPECT_EQ(Drain(large), (std::vector<std::string>{"0123456789abc"}));
  EXPECT_TRUE(large.Push(Make("live-large-picture", 0x11)));
  EXPECT_TRUE(large.Push(Make("live-replacing-it", 0x11))) << "a replacement that waits alone";
  EXPECT_EQ(Drain(large), (std::vector<std::string>{"live-replacing-it"}));
}

TEST(ReplyQueueTest, SealingEncryptsWaitingRepliesInOrderAndMakesThemFinal) {
  ReplyQueue queue(1000, 100);
  ASSERT_TRUE(queue.Push(Make("plain")));
  ASSERT_TRUE(queue.Push(Make("live-1", 0x11, true)));
  ASSERT_TRUE(queue.Push(Make("lost", 0, true)));
  ASSERT_TRUE(queue.Push(Make("info", 0, true)));
  std::vector<std::string> sealed;
  queue.Seal([&](const ByteBuffer& plain) {
    sealed.push_back(AsText(plain));
    return AsText(plain) == "lost" ? ByteBuffer() : Text("<" + AsText(plain) + ">");
  });
  EXPECT_EQ(sealed, (std::vector<std::string>{"live-1", "lost", "info"}));
  EXPECT_EQ(queue.Bytes(), 5u + 8 + 6);

  // A sealed picture has passed the encryptor: a newer one cannot take its
  // place any more.
  ASSERT_TRUE(queue.Push(Make("live-2", 0x11, true)));
  ASSERT_TRUE(queue.Push(Make("live-3", 0x11, true)));
  std::vector<std::pair<std::string, bool>> left;
  while (!queue.Empty()) {
    const ReplyQueue::Reply reply = queue.Pop();
    left.emplace_back(AsText(reply.message), reply.encrypt);
  }
  const std::vector<std::pair<std::string, bool>> expected = {
      {"plain", false}, {"<live-1>", false}, {"<info>", false}, {"live-3", true}};
  EXPECT_EQ(left, expected);
}

}  // namespace
