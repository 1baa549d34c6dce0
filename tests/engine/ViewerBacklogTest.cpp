// A viewer that keeps asking while it stops taking what the camera sends:
// the replies waiting for it stay within their bounds (a picture reply takes
// the place of the waiting one, anything else past the bound closes the link),
// and once it takes replies again it gets the in-flight reply, then the
// newest picture, all decrypting in one unbroken chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/MotionEvents.h"
#include "platform/JpegCodec.h"
#include "tests/engine/ViewerLinkFixture.h"

namespace {

constexpr int kPlain = -1;

class ViewerBacklog : public ViewerLinkFixture {
 protected:
  // A captured picture of the given 4:3 size as camera 0's current one; a
  // request larger than every picture gets it whole, so its size tells
  // which picture a reply carries.
  static void StorePictureOfWidth(i32 width) {
    const VideoFrame frame(MakeTexturedImage(width, width * 3 / 4, static_cast<u32>(width)));
    ProcessFrame(0, &frame, nullptr);
  }
  static Bytes WholePictureRequest() { return MessagingViewer::LiveRequest(0, 4000, 3000); }

  // Connects (keyed and authenticated unless type is kPlain) and lets the
  // opening exchange finish.
  void ConnectAs(int type) {
    Connect();
    if (type != kPlain) KeyAndAuthenticate(static_cast<u8>(type));
    for (int i = 0; i < 100; ++i) Step();
    ASSERT_EQ(Link()->GetSendState(), ClientConnection::IDLE);
    ASSERT_TRUE(viewer.TakeReplies().empty());
  }

  // The viewer answers the camera's request for the next reply once, then
  // reports nothing more; the reply stays in flight.
  void StallOnAPicture() {
    viewer.HoldReportsAfter(1);
    viewer.Request(WholePictureRequest());
    ASSERT_TRUE(RunUntil([&] { return Link()->GetSendState() == ClientConnection::SENDING_CHUNKS; }));
  }

  // The pictures among replies, by their size; (0, 0) for anything else.
  static std::vector<std::pair<i32, i32>> PictureSizes(const std::vector<Reply>& replies) {
    std::vector<std::pair<i32, i32>> sizes;
    for (const Reply& reply : replies) {
      const auto jpeg = MessagingViewer::ParsePicture(reply.message, 0x11);
      sizes.push_back(jpeg.has_value() ? JpegSize(*jpeg) : std::make_pair(0, 0));
    }
    return sizes;
  }
};

TEST_F(ViewerBacklog, ASilentViewerAskingEvery100msGetsTheCurrentPictureOnceItReportsAgain) {
  for (const int type : {kPlain, 0, 2}) {
    SCOPED_TRACE(type);
    ResetViewer();
    StartCamera();
    StorePictureOfWidth(160);
    ConnectAs(type);
    MacConnection* link = Link();
    StallOnAPicture();

    // Two minutes of requests every 100 ms; the viewer's own datagrams keep
    // the link alive, and the picture changes meanwhile.
    size_t most_waiting = 0;
    for (int request = 0; request < 1200; ++request) {
      if (request % 300 == 299) StorePictureOfWidth(160 + 40 * (request / 300 + 1));
      viewer.Request(WholePictureRequest());
      Step(50);
      Step(50);
      ASSERT_EQ(Link(), link) << request;
      most_waiting = std::max(most_waiting, link->GetQueuedReplyCount());
      ASSERT_LE(link->GetQueuedReplyCount(), 1u) << request;
      ASSERT_LE(link->GetQueuedReplyBytes(), MacConnection::kMaxQueuedReplyBytes);
    }
    ASSERT_TRUE(RunUntil([&] { return viewer.IsSendIdle(); }, 20)) << "every request reached the camera";
    EXPECT_EQ(most_waiting, 1u);
    EXPECT_EQ(link->GetSendState(), ClientConnection::SENDING_CHUNKS) << "the first reply is still in flight";
    std::vector<Reply> replies = viewer.TakeReplies();  // the first reply was whole before the silence

    viewer.ResumeReports();
    for (int i = 0; i < 200; ++i) Step();
    for (Reply& reply : viewer.TakeReplies()) replies.push_back(std::move(reply));
    EXPECT_EQ(PictureSizes(replies), (std::vector<std::pair<i32, i32>>{{160, 120}, {320, 240}}))
        << "the in-flight picture, then the current one; none in between";
    for (const Reply& reply : replies) EXPECT_EQ(reply.encrypted, type != kPlain);
    EXPECT_EQ(viewer.undecryptable_seen, 0);

    // The link carries on.
    StorePictureOfWidth(200);
    EXPECT_EQ(PictureSizes(Exchange(WholePictureRequest())), (std::vector<std::pair<i32, i32>>{{200, 150}}));
    manager.reset();
  }
}

TEST_F(ViewerBacklog, RepliesThatMayNotBeReplacedCloseTheLinkAtTheByteBound) {
  StartCamera();
  // One event frame; its thumbnails at the largest side are some hundred
  // kilobytes each, and none replaces another.
  const std::string event = GetMotionEventsFolder(0) + "/2011-03-04_05.06.07";
  std::filesystem::create_directories(event);
  WriteFile(event + "/2011-03-04_05.06.07.100.jpg", EncodeJpeg(MakeTexturedImage(1280, 1024, 9), 0.9f));
  StorePictureOfWidth(160);
  ConnectAs(kPlain);
  MacConnection* link = Link();
  StallOnAPicture();

  const Bytes thumbnail = MessagingViewer::EventFrameThumbnail("2011-03-04_05.06.07", 0, 1024);
  u64 most_waiting = 0;
  testing::internal::CaptureStderr();
  for (int asked = 0; asked < 200 && Link() == link; ++asked) {
    most_waiting = std::max(most_waiting, link->GetQueuedReplyBytes());
    viewer.Request(thumbnail);
    for (int i = 0; i < 5; ++i) Step();
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Link(), nullptr) << "closed and removed";
  // Said once, in the line the user reads.
  const std::string line = "TaviSource: camera 0: closing the link with ";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
  EXPECT_LE(most_waiting, MacConnection::kMaxQueuedReplyBytes);
  EXPECT_GT(most_waiting, MacConnection::kMaxQueuedReplyBytes / 2) << "replies were kept up to the bound";
  EXPECT_EQ(viewer.fins_seen, 1);
}

// Settings changed again and again while the viewer holds a reply in flight:
// each camera information takes the place of the one waiting, so the link
// stays open and the viewer gets the newest once it takes replies again.
TEST_F(ViewerBacklog, CameraInformationWaitingForAStalledViewerIsReplaced) {
  StartCamera();
  StorePictureOfWidth(160);
  ConnectAs(2);
  MacConnection* link = Link();
  StallOnAPicture();
  for (size_t change = 0; change < MacConnection::kMaxQueuedReplies + 10; ++change) {
    link->SendCameraInfo();
    ASSERT_LE(link->GetQueuedReplyCount(), 1u) << change;
  }
  ASSERT_EQ(Link(), link) << "still open";

  viewer.ResumeReports();
  std::vector<Reply> replies;
  ASSERT_TRUE(RunUntil([&] {
    for (Reply& reply : viewer.TakeReplies()) replies.push_back(std::move(reply));
    return replies.size() >= 2;
  }));
  for (int i = 0; i < 20; ++i) Step();
  for (Reply& reply : viewer.TakeReplies()) replies.push_back(std::move(reply));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(MessagingViewer::ParsePicture(replies[0].message, 0x11).has_value()) << "the one in flight";
  EXPECT_TRUE(MessagingViewer::ParseCameraInfo(replies[1].message).has_value());
  EXPECT_EQ(viewer.undecryptable_seen, 0);
}

// A new key while replies wait: those made under the old key reach the
// viewer in the chain it still holds, ahead of the camera's key answer; the
// replies after it come under the new key.
TEST_F(ViewerBacklog, RepliesWaitingWhenTheKeyChangesGoUnderTheOldKey) {
  StartCamera();
  StorePictureOfWidth(160);
  ConnectAs(2);
  StallOnAPicture();
  viewer.Request(MessagingViewer::ListEvents());
  viewer.Request(WholePictureRequest());
  ASSERT_TRUE(RunUntil([&] { return Link()->GetQueuedReplyCount() == 2 && viewer.IsSendIdle(); }));
  viewer.OfferKey(1, 91);
  ASSERT_TRUE(RunUntil([&] { return Link()->GetQueuedReplyCount() == 3 && viewer.IsSendIdle(); }));

  viewer.ResumeReports();
  std::vector<Reply> replies = viewer.TakeReplies();
  ASSERT_TRUE(RunUntil([&] {
    for (Reply& reply : viewer.TakeReplies()) replies.push_back(std::move(reply));
    return replies.size() >= 3 && viewer.key_answers_seen == 2;
  }));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(MessagingViewer::ParsePicture(replies[0].message, 0x11).has_value()) << "the one in flight";
  EXPECT_TRUE(MessagingViewer::ParseEventList(replies[1].message).has_value());
  EXPECT_TRUE(MessagingViewer::ParsePicture(replies[2].message, 0x11).has_value());
  for (const Reply& reply : replies) EXPECT_TRUE(reply.encrypted);
  EXPECT_EQ(viewer.undecryptable_seen, 0);

  ASSERT_TRUE(viewer.HasKey());
  const std::vector<Reply> after = Exchange(MessagingViewer::ListEvents());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].encrypted);
  EXPECT_TRUE(MessagingViewer::ParseEventList(after[0].message).has_value()) << "under the new key";
}

}  // namespace
