// The viewer connection's messages over a real link: the gate (key
// agreement, proof of the account, the encryption setting), every request
// and its reply as the test viewer parses them, and malformed messages.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <cmath>

#include <filesystem>
#include <string>

#include "engine/AudioEncoding.h"
#include "engine/MotionEvents.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/JpegCodec.h"
#include "tests/engine/ViewerLinkFixture.h"

namespace {

using Bytes = TestViewer::Bytes;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<std::string> SettingsPosts(const RecordingPosts& posts) {
  std::vector<std::string> found;
  for (const std::string& post : posts.Posts()) {
    if (post.rfind("MotionDetectionSettingsUpdated", 0) == 0) found.push_back(post);
  }
  return found;
}

class ViewerMessages : public ViewerLinkFixture {
 protected:
  // The media datagrams that reached the viewer, read as the viewer reads
  // them; each must be encrypted exactly when expected.
  std::vector<MessagingViewer::Media> TakeMedia(bool encrypted = false) {
    std::vector<MessagingViewer::Media> out;
    for (const Bytes& datagram : viewer.TakeRaw()) {
      const std::optional<MessagingViewer::Media> media = viewer.ParseMedia(datagram);
      if (!media.has_value() || media->encrypted != encrypted) {
        ADD_FAILURE() << "not a " << (encrypted ? "encrypted" : "plain") << " media datagram";
        continue;
      }
      out.push_back(*media);
    }
    return out;
  }
};

TEST_F(ViewerMessages, PlainViewerGetsInformationAndPicturesOfTheSizeAsked) {
  StartCamera([](CameraSettings& s) {
    s.MotionSensitivity = 40;
    s.SendMotionDetectionPushNotifications = true;
  });
  std::optional<Reply> opening;
  Connect(&opening);
  ASSERT_TRUE(opening.has_value());
  EXPECT_FALSE(opening->encrypted);
  const auto info = MessagingViewer::ParseCameraInfo(opening->message);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->push);
  EXPECT_FALSE(info->record);
  EXPECT_EQ(info->least, 0u);
  EXPECT_EQ(info->greatest, 56u);
  EXPECT_EQ(info->sensitivity, 40u);
  EXPECT_EQ(info->description, "Porch");
  EXPECT_NEAR(static_cast<double>(info->time), static_cast<double>(m_clock.Now().tv_sec), 60.0);

  StorePicture();
  struct Case {
    Bytes request;
    u8 reply_type;
    std::pair<i32, i32> size;
    bool streaming_after;
  };
  const Case cases[] = {
      {MessagingViewer::LiveRequest(1), 0x11, {427, 320}, true},
      {{0x01}, 0x11, {427, 320}, true},  // one byte leaves streaming as it was
      {MessagingViewer::LiveRequest(0, 320, 240), 0x11, {320, 240}, false},
      {MessagingViewer::LiveRequest(1, 160, 120), 0x11, {160, 120}, true},
      {MessagingViewer::PreviewRequest(), 0x10, {200, 150}, false},
      {MessagingViewer::PreviewRequest(64, 48), 0x10, {64, 48}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    const std::vector<Reply> replies = Exchange(c.request);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].encrypted);
    const auto jpeg = MessagingViewer::ParsePicture(replies[0].message, c.reply_type);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(JpegSize(*jpeg), c.size);
    EXPECT_EQ(Link()->IsStreaming(), c.streaming_after);
  }
}

TEST_F(ViewerMessages, NoPictureYetIsAnEmptyJpeg) {
  StartCamera();
  Connect();
  const std::vector<Reply> replies = Exchange(MessagingViewer::LiveRequest(0));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].message, (Bytes{0x11, 0, 0, 0, 0}));
}

// What each encryption setting does with a viewer that offers no key and
// with one that offers a key and proves the account.
TEST_F(ViewerMessages, TheEncryptionSettingDecides) {
  struct Case {
    int encryption;
    bool offers_key;
    bool served;
    bool encrypted;
  };
  const Case cases[] = {
      {0, false, true, false}, {0, true, true, true},    {1, false, false, false},
      {1, true, true, true},   {-1, false, true, false}, {-1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Encryption " + std::to_string(c.encryption) + (c.offers_key ? " with a key" : " without"));
    manager.reset();
    ResetViewer();
    StartCamera([&](CameraSettings& s) { s.Encryption = c.encryption; });
    StorePicture();
    Connect();
    if (c.offers_key) {
      viewer.OfferKey(1, 5);
      RunUntil([&] { return viewer.HasKey(); }, 50);
      EXPECT_EQ(viewer.HasKey(), c.encryption != -1);
      EXPECT_EQ(viewer.key_answers_seen, c.encryption != -1 ? 1 : 0);
      if (viewer.HasKey()) {
        viewer.Authenticate();
        ASSERT_TRUE(RunUntil([&] { return Link()->IsAuthenticated(); }));
      }
    }
    const std::vector<Reply> replies = Exchange(MessagingViewer::LiveRequest(0));
    if (!c.served) {
      EXPECT_TRUE(replies.empty());
      EXPECT_EQ(Link(), nullptr) << "the link is closed";
      EXPECT_EQ(viewer.fins_seen, 1);
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].encrypted, c.encrypted);
    const auto jpeg = MessagingViewer::ParsePicture(replies[0].message, 0x11);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(JpegSize(*jpeg), std::make_pair(427, 320));
  }
}

TEST_F(ViewerMessages, AKeyedViewerIsServedOnlyOnceItProvesTheAccount) {
  StartCamera();
  Connect();
  viewer.OfferKey(0, 11);  // DES
  ASSERT_TRUE(RunUntil([&] { return viewer.HasKey(); }));

  // Before the proof: plain motion updates are answered with a plain
  // request for it; everything else gets nothing.
  std::vector<Reply> replies = Exchange(MessagingViewer::MotionUpdates(true), true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].message, Bytes{0x71});
  EXPECT_FALSE(replies[0].encrypted);
  EXPECT_FALSE(Link()->WantsMotionUpdates());
  EXPECT_TRUE(Exchange(MessagingViewer::ListEvents(), true).empty());

  viewer.Authenticate();
  ASSERT_TRUE(RunUntil([&] { return Link()->IsAuthenticated(); }));
  replies = Exchange(MessagingViewer::ListEvents());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].encrypted);
  EXPECT_EQ(replies[0].message, (Bytes{0x50 + 1, 0, 0, 0, 0}));
  // Once keyed, a plain request is not served even after the proof.
  EXPECT_TRUE(Exchange(MessagingViewer::ListEvents(), true).empty());
  EXPECT_NE(Link(), nullptr);
}

// Wrapped requests before the proof are opened (the viewer's cipher chain has
// moved past them) but not served; the proof that follows them still
// decrypts, and the link serves from then on.
TEST_F(ViewerMessages, WrappedRequestsBeforeTheProofAreNotServedAndKeepTheChain) {
  for (const u8 type : {u8{0}, u8{2}}) {  // DES, AES-256
    SCOPED_TRACE(static_cast<int>(type));
    ResetViewer();
    StartCamera();
    StorePicture();
    Connect();
    viewer.OfferKey(type, 13);
    ASSERT_TRUE(RunUntil([&] { return viewer.HasKey(); }));
    EXPECT_TRUE(Exchange(MessagingViewer::LiveRequest(0)).empty());
    std::vector<Reply> replies = Exchange(MessagingViewer::MotionUpdates(true));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].message, Bytes{0x71}) << "the proof is asked for";
    EXPECT_FALSE(Link()->WantsMotionUpdates());
    EXPECT_FALSE(Link()->IsAuthenticated());

    viewer.Authenticate();
    ASSERT_TRUE(RunUntil([&] { return Link() != nullptr && Link()->IsAuthenticated(); }));
    replies = Exchange(MessagingViewer::PreviewRequest());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].encrypted);
    EXPECT_TRUE(MessagingViewer::ParsePicture(replies[0].message, 0x10).has_value());
    EXPECT_EQ(viewer.undecryptable_seen, 0);
    manager.reset();
  }
}

TEST_F(ViewerMessages, AWrongDigestClosesTheLinkAndServesNothing) {
  StartCamera();
  StorePicture();
  Connect();
  viewer.OfferKey(2, 12);
  ASSERT_TRUE(RunUntil([&] { return viewer.HasKey(); }));
  // The digest of the account keys alone is not the proof.
  const std::string text = std::string(kLogin) + kPassword;
  Bytes digest(20);
  CryptoPP::SHA1().CalculateDigest(digest.data(), reinterpret_cast<const u8*>(text.data()), text.size());
  viewer.AuthenticateWith(digest);
  viewer.Request(MessagingViewer::LiveRequest(0));
  EXPECT_TRUE(Collect().empty());
  EXPECT_EQ(Link(), nullptr);
  EXPECT_EQ(viewer.fins_seen, 1);
}

TEST_F(ViewerMessages, KeysAgreedAgainEitherWorkOrEndTheLink) {
  StartCamera();
  StorePicture();
  Connect();
  KeyAndAuthenticate(2);

  // A good new offer, inside the wrapper: the camera answers in plain and
  // both ends carry on with the new key.
  viewer.OfferKey(1, 31);
  ASSERT_TRUE(RunUntil([&] { return viewer.key_answers_seen == 2 && viewer.HasKey(); }));
  std::vector<Reply> replies = Exchange(MessagingViewer::PreviewRequest());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].encrypted);
  ASSERT_TRUE(MessagingViewer::ParsePicture(replies[0].message, 0x10).has_value());

  // An offer that cannot be agreed on a keyed link ends it: it never carries
  // on without a key or with a broken one.
  viewer.OfferKeyBytes(2, Bytes(128, 0));
  EXPECT_TRUE(Collect(20).empty());
  EXPECT_EQ(Link(), nullptr);
}

TEST_F(ViewerMessages, AWrapperInsideAWrapperIsNotOpened) {
  StartCamera();
  StorePicture();
  Connect();
  KeyAndAuthenticate();
  // A genuine wrapped live request, handed to the gate as the contents of
  // another wrapper: it is not opened again, so nothing is served.
  const Bytes inner = viewer.Wrapped(MessagingViewer::LiveRequest(0));
  Link()->HandleMessage(ByteBuffer(inner.data(), static_cast<u32>(inner.size())), true);
  EXPECT_TRUE(Collect(20).empty());
  EXPECT_NE(Link(), nullptr);
}

// Messages too short for their type, or whose length field names more bytes
// than arrived (including lengths that wrap 32 bits when added to their
// offset), are dropped; the link stays and serves the next request.
TEST_F(ViewerMessages, MalformedMessagesAreDropped) {
  StartCamera();
  StorePicture();
  Connect();
  const Bytes plain_cases[] = {
      {0x70, 2, 0xFF, 0xFF, 0xFF, 0xFA, 1, 2, 3},  // key length wrapping 6 + length to 0
      {0x70, 2, 0, 0, 0, 200, 1, 2, 3},            // key length past the end
      {0x70, 2, 0, 0},                             // shorter than its header
      {0x40, 1, 0, 0, 0},                          // motion settings without the whole sensitivity
      {0x41},                                      // motion updates without the switch
      {0x52, 'a', 'b'},                            // event name without its NUL
      {0x54, 'a', 0, 0, 0, 1},                     // event frame without the whole index
      {0x59, 'a', 0},                              // event frame thumbnail without an index
      {0x57, 'a', 0, 1},                           // frame delete without the whole index
      {0x60},                                      // pan/tilt without the command
      {0x02, 1, 2, 3},                             // types nobody sends
      {0xFF},
      {0x72, 0, 0, 0, 1, 9},  // proof before any key
      {0x73, 0, 0, 0, 1, 9},  // wrapper before any key
  };
  const CameraSettings before(0);
  for (const Bytes& message : plain_cases) {
    SCOPED_TRACE(testing::PrintToString(message));
    EXPECT_TRUE(Exchange(message, true, 10).empty());
    ASSERT_NE(Link(), nullptr);
  }
  EXPECT_EQ(CameraSettings(0), before);
  EXPECT_TRUE(SettingsPosts(*m_posts).empty());
  EXPECT_FALSE(viewer.HasKey());

  KeyAndAuthenticate();
  const Bytes keyed_cases[] = {
      {0x73, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},  // 5 + length wraps to 4
      {0x73, 0, 0, 1, 0, 1, 2},                    // wrapper length past the end
      {0x73, 0, 0, 0, 3, 1, 2, 3},                 // not a whole cipher block
      {0x72, 0xFF, 0xFF, 0xFF, 0xFC, 1},           // proof length wrapping
  };
  for (const Bytes& message : keyed_cases) {
    SCOPED_TRACE(testing::PrintToString(message));
    EXPECT_TRUE(Exchange(message, true, 10).empty());
    ASSERT_NE(Link(), nullptr);
    EXPECT_TRUE(Link()->IsAuthenticated());
  }
  const std::vector<Reply> replies = Exchange(MessagingViewer::LiveRequest(0));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(MessagingViewer::ParsePicture(replies[0].message, 0x11).has_value());
}

TEST_F(ViewerMessages, MotionSettingsFromTheViewerAreSavedAndTheInterfaceIsTold) {
  StartCamera([](CameraSettings& s) {
    s.MotionSensitivity = 20;
    s.RecordMotionEvents = false;
  });
  Connect();
  struct Case {
    Bytes message;
    bool push;
    i32 sensitivity;
    bool record;
  };
  const Case cases[] = {
      {MessagingViewer::MotionSettings(true, 57, std::nullopt), true, 20, false},  // 57 is out of range
      {MessagingViewer::MotionSettings(false, 56, true), false, 56, true},
      {MessagingViewer::MotionSettings(true, 0, std::nullopt), true, 0, true},  // record kept
      {MessagingViewer::MotionSettings(true, 0xFFFFFFFF, false), true, 0, false},
  };
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.message));
    EXPECT_TRUE(Exchange(c.message, false, 10).empty());
    const CameraSettings saved(0);
    EXPECT_EQ(saved.SendMotionDetectionPushNotifications, c.push);
    EXPECT_EQ(saved.MotionSensitivity, c.sensitivity);
    EXPECT_EQ(saved.RecordMotionEvents, c.record);
    EXPECT_EQ(SettingsPosts(*m_posts).size(), ++posts);
  }
  EXPECT_EQ(SettingsPosts(*m_posts).back(), "MotionDetectionSettingsUpdated 0");
}

TEST_F(ViewerMessages, MotionStateIsReportedWhileTheViewerAsks) {
  StartCamera();
  Connect();
  SetMotionDetected(0, 1);
  EXPECT_TRUE(Collect(5).empty()) << "nothing before the viewer asks";
  std::vector<Reply> replies = Exchange(MessagingViewer::MotionUpdates(true));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].message, (Bytes{0x42, 1}));
  SetMotionDetected(0, 0);
  replies = Collect();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].message, (Bytes{0x42, 0}));
  EXPECT_TRUE(Exchange(MessagingViewer::MotionUpdates(false), false, 10).empty());
  SetMotionDetected(0, 1);
  EXPECT_TRUE(Collect(5).empty());
}

TEST_F(ViewerMessages, ConnectedViewersHearOfSettingsChangedElsewhere) {
  StartCamera();
  Connect();
  CameraSettings changed(0);
  // Longer than a default description may be: viewers get it whole.
  changed.Description = "Garden behind the house, seen from the kitchen window";
  changed.MotionSensitivity = 10;
  changed.RecordMotionEvents = true;
  ASSERT_TRUE(changed.Save(0));
  EXPECT_TRUE(Collect(10).empty()) << "a change without the flag is not announced";
  EXPECT_EQ(manager->GetSettings().Description, "Porch") << "nor read again";

  SetSettingsChanged(0, 1);
  const std::vector<Reply> replies = Collect();
  ASSERT_EQ(replies.size(), 1u);
  const auto info = MessagingViewer::ParseCameraInfo(replies[0].message);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->description, changed.Description);
  EXPECT_EQ(info->sensitivity, 10u);
  EXPECT_TRUE(info->record);
  EXPECT_EQ(manager->GetSettings().Description, changed.Description);
  EXPECT_EQ(TakeSettingsChanged(0), 0) << "the flag was taken";
}

class MotionEventMessages : public ViewerLinkFixture {
 protected:
  // Two events of camera 0, with frames as the recorder names them.
  void WriteEvents() {
    const std::string folder = GetMotionEventsFolder(0);
    const std::vector<u8> jpeg = EncodeJpeg(MakeTexturedImage(640, 480, 5), 0.8f);
    const auto frame = [&](const std::string& event, const std::string& stem) {
      std::filesystem::create_directories(folder + "/" + event);
      WriteFile(folder + "/" + event + "/" + stem + ".jpg", jpeg);
    };
    frame(kOlder, "2011-03-04_05.06.07.100");
    frame(kNewer, "2011-03-05_09.00.00.000");
    frame(kNewer, "2011-03-05_09.00.00.500");
    frame(kNewer, "2011-03-05_09.00.01.250");
  }
  static constexpr const char* kOlder = "2011-03-04_05.06.07";
  static constexpr const char* kNewer = "2011-03-05_09.00.00";
};

TEST_F(MotionEventMessages, ListsThumbnailsFramesAndDeletes) {
  StartCamera();
  Connect();
  std::vector<Reply> replies = Exchange(MessagingViewer::ListEvents());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].message, (Bytes{0x51, 0, 0, 0, 0})) << "an empty list still gets an answer";

  WriteEvents();
  replies = Exchange(MessagingViewer::ListEvents());
  ASSERT_EQ(replies.size(), 1u);
  const auto list = MessagingViewer::ParseEventList(replies[0].message);
  ASSERT_TRUE(list.has_value());
  const std::vector<std::pair<std::string, uint32_t>> newest_first = {{kNewer, 3}, {kOlder, 1}};
  EXPECT_EQ(*list, newest_first);

  struct Thumb {
    Bytes request;
    std::pair<i32, i32> size;
  };
  const Thumb thumbs[] = {
      {MessagingViewer::EventThumbnail(kNewer, std::nullopt), {55, 55}},
      {MessagingViewer::EventThumbnail(kNewer, 90), {90, 90}},
      {MessagingViewer::EventThumbnail("2011-01-01_00.00.00", std::nullopt), {-1, -1}},  // no such event: empty
  };
  for (const Thumb& t : thumbs) {
    replies = Exchange(t.request);
    ASSERT_EQ(replies.size(), 1u);
    const auto thumbnail = MessagingViewer::ParseEventThumbnail(replies[0].message);
    ASSERT_TRUE(thumbnail.has_value());
    EXPECT_EQ(JpegSize(thumbnail->second), t.size);
  }

  replies = Exchange(MessagingViewer::EventFrame(kNewer, 1, std::nullopt));
  ASSERT_EQ(replies.size(), 1u);
  auto frame = MessagingViewer::ParseEventFrame(replies[0].message, 0x55);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->event, kNewer);
  EXPECT_EQ(frame->index, 1u);
  EXPECT_EQ(frame->timestamp, "2011-03-05 09:00:00.500");
  EXPECT_EQ(JpegSize(frame->jpeg), std::make_pair(427, 320));

  replies = Exchange(MessagingViewer::EventFrameThumbnail(kNewer, 2, std::nullopt));
  ASSERT_EQ(replies.size(), 1u);
  frame = MessagingViewer::ParseEventFrame(replies[0].message, 0x5A);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->timestamp, "2011-03-05 09:00:01.250");
  EXPECT_EQ(JpegSize(frame->jpeg), std::make_pair(75, 75));

  EXPECT_TRUE(Exchange(MessagingViewer::DeleteEventFrame(kNewer, 0), false, 10).empty());
  EXPECT_TRUE(Exchange(MessagingViewer::DeleteEvent(kOlder), false, 10).empty());
  replies = Exchange(MessagingViewer::ListEvents());
  ASSERT_EQ(replies.size(), 1u);
  const std::vector<std::pair<std::string, uint32_t>> after_deletes = {{kNewer, 2}};
  EXPECT_EQ(MessagingViewer::ParseEventList(replies[0].message), after_deletes);

  EXPECT_TRUE(Exchange(MessagingViewer::DeleteAllEvents(), false, 10).empty());
  replies = Exchange(MessagingViewer::ListEvents());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].message, (Bytes{0x51, 0, 0, 0, 0}));
}

TEST_F(MotionEventMessages, EventFramePlaybackIsPaced) {
  ASSERT_TRUE(CurrentSettingsStore()->Set("MotionEventPlaybackMinDelay", SettingsValue(1000)));
  StartCamera();
  WriteEvents();
  Connect();
  // The first frame goes at once.
  std::vector<Reply> replies = Exchange(MessagingViewer::EventFrame(kNewer, 0, std::nullopt));
  ASSERT_EQ(replies.size(), 1u);
  const timeval first = m_clock.Now();
  // Two more within the delay: the newer replaces the older, which never
  // goes, and it goes once the delay has passed.
  viewer.Request(MessagingViewer::EventFrame(kNewer, 1, std::nullopt));
  Step();
  viewer.Request(MessagingViewer::EventFrame(kNewer, 2, std::nullopt));
  ASSERT_TRUE(RunUntil([&] { return Link()->GetPendingEventFrame().frame_index == 2; }, 20));
  replies = Collect(100);
  ASSERT_EQ(replies.size(), 1u);
  const auto frame = MessagingViewer::ParseEventFrame(replies[0].message, 0x55);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->index, 2u);
  EXPECT_GE(ElapsedMs(m_clock.Now(), first), 1000);
  EXPECT_TRUE(Link()->GetPendingEventFrame().event_name.empty());
}

TEST_F(ViewerMessages, LiveAudioGoesAsMediaDatagramsWhileStreaming) {
  StartCamera();
  Connect();
  const Bytes pcm(320, 0x11);
  const auto queue = [&] {
    ASSERT_TRUE(ThreadData_QueuePacket(0, MediaPacket(pcm.data(), 320, 0, 8000, 1, 16, 160, 12, 2, 2)));
  };
  queue();
  Step();
  EXPECT_TRUE(viewer.TakeRaw().empty()) << "not streaming yet";

  ASSERT_EQ(Exchange(MessagingViewer::LiveRequest(1)).size(), 1u);
  viewer.TakeRaw();
  queue();
  queue();
  for (int i = 0; i < 3; ++i) Step();
  const std::vector<Bytes> raw = viewer.TakeRaw();
  ASSERT_EQ(raw.size(), 2u);
  for (u32 i = 0; i < raw.size(); ++i) {
    ASSERT_EQ(raw[i].size(), 5u + 23u + 320u);
    EXPECT_EQ(Bytes(raw[i].begin(), raw[i].begin() + 5), (Bytes{' ', 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(raw[i].begin() + 5, raw[i].begin() + 9), (Bytes{0, 0, 0, static_cast<u8>(i)}))
        << "numbered per connection from 0";
    EXPECT_EQ(Bytes(raw[i].begin() + 28, raw[i].end()), pcm);
  }
}

// Sound packets of a 440 Hz tone at 44.1 kHz, 16-bit mono, host order.
std::vector<MediaPacket> Tone(int packets) {
  std::vector<MediaPacket> out;
  int t = 0;
  for (int p = 0; p < packets; ++p) {
    std::vector<i16> samples(1024);
    for (i16& sample : samples) sample = static_cast<i16>(8000 * std::sin(2 * 3.14159265 * 440 * t++ / 44100.0));
    out.emplace_back(samples.data(), static_cast<u32>(samples.size() * 2), 0, 44100, 1, 16, 1024, 12, 2, 2);
  }
  return out;
}

// What the encoder makes of sound packets in one streaming period: its
// output less the first.
Bytes Mp3Of(const std::vector<MediaPacket>& packets) {
  Bytes expected;
  Mp3Encoder encoder = CreateMp3Encoder(packets[0]);
  bool first = true;
  for (const MediaPacket& packet : packets) {
    const MediaPacket mp3 = EncodeMp3(encoder, packet);
    if (mp3.data.Size() == 0) continue;
    if (!first) expected.insert(expected.end(), mp3.data.Data(), mp3.data.Data() + mp3.data.Size());
    first = false;
  }
  CloseMp3Encoder(encoder);
  return expected;
}

TEST_F(ViewerMessages, CapturedSoundGoesAsMp3FramesEachStreamingPeriodDroppingItsFirstOutput) {
  StartCamera();
  Connect();
  const std::vector<MediaPacket> tone = Tone(12);
  const Bytes expected = Mp3Of(tone);
  ASSERT_GT(expected.size(), 400u);

  u32 next_seq = 0;
  for (int period = 0; period < 2; ++period) {
    SCOPED_TRACE("streaming period " + std::to_string(period));
    ASSERT_EQ(Exchange(MessagingViewer::LiveRequest(1)).size(), 1u);
    viewer.TakeRaw();
    for (const MediaPacket& packet : tone) {
      ASSERT_TRUE(ThreadData_QueuePacket(0, packet));
      Step();
    }
    for (int i = 0; i < 5; ++i) Step();
    const std::vector<MessagingViewer::Media> media = TakeMedia();
    Bytes sent;
    for (const MessagingViewer::Media& m : media) {
      EXPECT_EQ(m.seq, next_seq++) << "one number per datagram, in order";
      EXPECT_EQ(m.type, 2);
      EXPECT_EQ(m.rate, 44100u);
      sent.insert(sent.end(), m.payload.begin(), m.payload.end());
      // One whole frame each: its header's padding bit gives its length.
      ASSERT_GE(m.payload.size(), 3u);
      EXPECT_EQ(m.payload[0], 0xFF);
      EXPECT_EQ(m.payload.size(), (m.payload[2] & 2) != 0 ? 105u : 104u);
    }
    EXPECT_EQ(sent, expected);

    // Streaming off: nothing goes, and the period's encoder ends.
    ASSERT_EQ(Exchange(MessagingViewer::PreviewRequest()).size(), 1u);
    ASSERT_TRUE(ThreadData_QueuePacket(0, tone[0]));
    for (int i = 0; i < 5; ++i) Step();
    EXPECT_TRUE(viewer.TakeRaw().empty());
  }
}

TEST_F(ViewerMessages, TheAndroidOptionSendsCapturedSoundAt8kHzAndNetworkSoundUnchanged) {
  StartCamera([](CameraSettings& s) { s.AndroidAudio = true; });
  Connect();
  ASSERT_EQ(Exchange(MessagingViewer::LiveRequest(1)).size(), 1u);
  viewer.TakeRaw();
  for (const MediaPacket& packet : Tone(4)) ASSERT_TRUE(ThreadData_QueuePacket(0, packet));
  const Bytes pcm(320, 0x22);
  ASSERT_TRUE(ThreadData_QueuePacket(0, MediaPacket(pcm.data(), 320, 0, 8000, 1, 16, 160, 12, 2, 2)));
  for (int i = 0; i < 5; ++i) Step();
  const std::vector<MessagingViewer::Media> media = TakeMedia();
  ASSERT_EQ(media.size(), 5u);
  size_t samples = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(media[i].type, 0);
    EXPECT_EQ(media[i].rate, 8000u);
    samples += media[i].payload.size() / 2;
  }
  EXPECT_NEAR(static_cast<double>(samples), 4 * 1024 * 8000.0 / 44100.0, 200.0);
  EXPECT_EQ(media[4].payload, pcm) << "8 kHz sound goes as it came";
  EXPECT_EQ(media[4].seq, 4u);
}

// A viewer that agreed a key and proved the account gets its sound
// encrypted: every media datagram carries the 't' tag, and its payload is
// the padded sound in counter mode with the packet's own sequence number as
// the counter, so it opens with the viewer's own cipher and that number
// alone. Network-camera PCM at 8 kHz and captured sound as MP3 frames.
TEST_F(ViewerMessages, AKeyedViewerGetsItsSoundEncryptedWithEachPacketsNumber) {
  struct Case {
    const char* name;
    u8 cipher;  // 0 DES, 1 AES-128, 2 AES-256
    bool mp3;
  };
  const Case cases[] = {{"8 kHz PCM, DES", 0, false}, {"8 kHz PCM, AES-128", 1, false}, {"MP3, AES-256", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.reset();
    ResetViewer();
    StartCamera();
    Connect();
    KeyAndAuthenticate(c.cipher);
    const std::vector<Reply> live = Exchange(MessagingViewer::LiveRequest(1));
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live[0].encrypted);
    viewer.TakeRaw();

    // What the viewer must hear: each PCM packet as it came, or the MP3
    // frames of the tone.
    std::vector<Bytes> pcm;
    const std::vector<MediaPacket> tone = Tone(12);
    if (c.mp3) {
      for (const MediaPacket& packet : tone) {
        ASSERT_TRUE(ThreadData_QueuePacket(0, packet));
        Step();
      }
    } else {
      for (u8 i = 0; i < 3; ++i) {
        pcm.emplace_back(320, static_cast<u8>(0x30 + i));
        ASSERT_TRUE(ThreadData_QueuePacket(0, MediaPacket(pcm.back().data(), 320, 0, 8000, 1, 16, 160, 12, 2, 2)));
      }
    }
    for (int i = 0; i < 5; ++i) Step();
    const std::vector<Bytes> raw = viewer.TakeRaw();
    ASSERT_GE(raw.size(), 2u);

    const u32 block = c.cipher == 0 ? 8 : 16;
    Bytes heard;
    for (u32 i = 0; i < raw.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      const std::optional<MessagingViewer::Media> media = viewer.ParseMedia(raw[i]);
      ASSERT_TRUE(media.has_value()) << "the payload opens with the viewer's key and the packet's number";
      EXPECT_TRUE(media->encrypted);
      EXPECT_EQ(media->seq, i) << "numbered per connection from 0";
      EXPECT_EQ(media->carried.size(), (media->payload.size() / block + 1) * block) << "padded to whole blocks";
      if (c.mp3) {
        EXPECT_EQ(media->type, 2);
        EXPECT_EQ(media->rate, 44100u);
        ASSERT_GE(media->payload.size(), 3u);
        EXPECT_EQ(media->payload.size(), (media->payload[2] & 2) != 0 ? 105u : 104u);
        heard.insert(heard.end(), media->payload.begin(), media->payload.end());
      } else {
        EXPECT_EQ(media->type, 0);
        EXPECT_EQ(media->rate, 8000u);
        ASSERT_LT(i, pcm.size());
        EXPECT_EQ(media->payload, pcm[i]);
      }
      // The same payload under another number does not give the same sound.
      Bytes renumbered = raw[i];
      renumbered[8] ^= 1;
      const std::optional<MessagingViewer::Media> wrong = viewer.ParseMedia(renumbered);
      EXPECT_TRUE(!wrong.has_value() || wrong->payload != media->payload);
    }
    if (c.mp3) {
      EXPECT_EQ(heard, Mp3Of(tone));
    } else {
      EXPECT_EQ(raw.size(), pcm.size());
    }
  }
}

}  // namespace
