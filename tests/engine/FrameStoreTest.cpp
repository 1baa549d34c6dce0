#include "engine/FrameStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "engine/MotionEvents.h"
#include "platform/ImageOps.h"
#include "tests/engine/FramesFixture.h"
#include "tests/support/TestPictures.h"

namespace {

using FrameStoreTest = FramesFixture;

// A captured frame: a blue 4:3 centre between red margins (BGRX bytes).
VideoFrame CentreFrame(i32 width, i32 height) {
  Image picture = MakeSolidImage(width, height, 0, 0, 255);
  const i32 centre = (4 * height + 1) / 3;
  FillRect(picture, PixelRect{(width - centre) / 2, 0, centre, height}, 255, 0, 0);
  return VideoFrame(picture);
}

ByteBuffer JpegOf(const Image& picture, float quality = 0.8f) {
  const std::vector<u8> bytes = EncodeJpeg(picture, quality);
  return ByteBuffer(bytes.data(), static_cast<u32>(bytes.size()));
}

bool IsBlue(const std::vector<int>& bgr) { return bgr[0] > 200 && bgr[1] < 50 && bgr[2] < 50; }

TEST_F(FrameStoreTest, CapturedFramesComeOutAtTheSizeAsked) {
  struct Case {
    i32 source_width, source_height;
    u32 width, height;
    i32 expected_width, expected_height;
  };
  for (const Case& c : {Case{640, 480, 1000, 100, 640, 480}, Case{640, 480, 427, 320, 427, 320},
                        Case{640, 480, 200, 150, 200, 150}, Case{640, 480, 640, 480, 640, 480},
                        Case{640, 480, 641, 200, 640, 480}, Case{853, 480, 853, 480, 640, 480},
                        Case{853, 480, 427, 320, 427, 320}, Case{1280, 720, 2000, 2000, 960, 720},
                        Case{1280, 720, 1280, 320, 1280, 320},
                        Case{640, 480, 4294967295u, 4294967295u, 640, 480}}) {
    const VideoFrame frame = CentreFrame(c.source_width, c.source_height);
    ProcessFrame(1, &frame, nullptr);
    const Image picture = Decode(GetFrameJPEG(1, c.width, c.height));
    ASSERT_TRUE(picture.IsValid()) << c.source_width << "x" << c.source_height << " as " << c.width << "x" << c.height;
    EXPECT_EQ(picture.Width(), c.expected_width);
    EXPECT_EQ(picture.Height(), c.expected_height);
    // Only the blue 4:3 centre shows, stretched: no red margin at the edges.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{picture.Width() - 1, picture.Height() - 1}}) {
      EXPECT_TRUE(IsBlue(PixelAt(picture, x, y))) << c.source_width << "x" << c.source_height << " at " << x;
    }
  }
}

TEST_F(FrameStoreTest, TheCleanRectangleIsThePicture) {
  Image buffer = MakeSolidImage(660, 500, 0, 0, 255);
  FillRect(buffer, PixelRect{10, 12, 640, 480}, 255, 0, 0);
  const VideoFrame frame(buffer, PixelRect{10, 12, 640, 480});
  ProcessFrame(0, &frame, nullptr);
  const Image picture = Decode(GetFrameJPEG(0, 5000, 5000));
  ASSERT_TRUE(picture.IsValid());
  EXPECT_EQ(picture.Width(), 640);
  EXPECT_EQ(picture.Height(), 480);
  EXPECT_TRUE(IsBlue(PixelAt(picture, 0, 0)));
  EXPECT_TRUE(IsBlue(PixelAt(picture, 639, 479)));
}

TEST_F(FrameStoreTest, NetworkPicturesKeepTheirShape) {
  // A network camera's JPEG is not cut to 4:3.
  const ByteBuffer jpeg = JpegOf(MakeSolidImage(800, 450, 255, 0, 0));
  ProcessFrame(0, nullptr, &jpeg);
  struct Case {
    u32 width, height;
    i32 expected_width, expected_height;
  };
  for (const Case& c : {Case{320, 240, 320, 240}, Case{2000, 2000, 800, 450}, Case{800, 450, 800, 450}}) {
    const Image picture = Decode(GetFrameJPEG(0, c.width, c.height));
    ASSERT_TRUE(picture.IsValid());
    EXPECT_EQ(picture.Width(), c.expected_width);
    EXPECT_EQ(picture.Height(), c.expected_height);
    EXPECT_TRUE(IsBlue(PixelAt(picture, 0, 0)));
  }
  // Not a JPEG, or one announcing a size beyond what is decoded: nothing
  // to show.
  const ByteBuffer junk("not a picture", 13);
  ProcessFrame(2, nullptr, &junk);
  EXPECT_EQ(GetFrameJPEG(2, 320, 240).Size(), 0u);
  ByteBuffer huge = JpegOf(MakeSolidImage(64, 48, 1, 2, 3));
  for (u32 i = 2; i + 9 < huge.Size(); ++i) {
    if (huge.Data()[i] == 0xFF && huge.Data()[i + 1] == 0xC0) {
      huge.Data()[i + 5] = huge.Data()[i + 7] = 0x4E;  // 20000 x 20000
      huge.Data()[i + 6] = huge.Data()[i + 8] = 0x20;
      break;
    }
  }
  ProcessFrame(2, nullptr, &huge);
  EXPECT_EQ(GetFrameJPEG(2, 320, 240).Size(), 0u);
  EXPECT_EQ(GetFrameJPEG(2, 100000, 100000).Size(), 0u);
}

TEST_F(FrameStoreTest, NothingToShow) {
  EXPECT_EQ(GetFrameJPEG(3, 320, 240).Size(), 0u);  // no picture yet
  const VideoFrame frame = CentreFrame(640, 480);
  ProcessFrame(3, &frame, nullptr);
  EXPECT_EQ(GetFrameJPEG(3, 0, 240).Size(), 0u);
  EXPECT_EQ(GetFrameJPEG(3, 320, 0).Size(), 0u);
  EXPECT_EQ(GetFrameJPEG(16, 320, 240).Size(), 0u);  // no such camera
  ProcessFrame(3, nullptr, nullptr);                 // neither picture: ignored
  EXPECT_GT(GetFrameJPEG(3, 320, 240).Size(), 0u);
  InitFrameStore();  // forgets every picture and what was cached of it
  EXPECT_EQ(GetFrameJPEG(3, 320, 240).Size(), 0u);
}

TEST_F(FrameStoreTest, EachPictureIsEncodedOncePerSize) {
  const VideoFrame first = CentreFrame(640, 480);
  ProcessFrame(0, &first, nullptr);
  const u64 start = GetJpegEncodeCount(0);
  const ByteBuffer a = GetFrameJPEG(0, 427, 320);
  EXPECT_EQ(GetFrameJPEG(0, 427, 320), a);
  EXPECT_EQ(GetJpegEncodeCount(0), start + 1);
  GetFrameJPEG(0, 200, 150);
  GetFrameJPEG(0, 200, 150);
  EXPECT_EQ(GetJpegEncodeCount(0), start + 2);
  // Too large: served and cached at the picture's own size.
  const ByteBuffer full = GetFrameJPEG(0, 1000, 100);
  EXPECT_EQ(GetFrameJPEG(0, 640, 480), full);
  EXPECT_EQ(GetFrameJPEG(0, 1000, 100), full);
  EXPECT_EQ(GetJpegEncodeCount(0), start + 3);

  // A new picture empties every size.
  const VideoFrame second(MakeSolidImage(640, 480, 0, 255, 0));
  ProcessFrame(0, &second, nullptr);
  const ByteBuffer b = GetFrameJPEG(0, 427, 320);
  EXPECT_FALSE(b == a);
  EXPECT_EQ(PixelAt(Decode(b), 10, 10)[1] > 200, true);  // green now
  GetFrameJPEG(0, 200, 150);
  GetFrameJPEG(0, 640, 480);
  EXPECT_EQ(GetJpegEncodeCount(0), start + 6);
  ClearJpegCache(0);
  GetFrameJPEG(0, 200, 150);
  EXPECT_EQ(GetJpegEncodeCount(0), start + 7);
}

// Asks for camera 0's picture at 200 x 150 at the moment the user interface
// is told of a new one, as a viewer's thread may.
class PictureAsker : public RecordingPosts {
 public:
  void ReceivedVideoFrame() override {
    Ask();
    RecordingPosts::ReceivedVideoFrame();
  }
  void ReceivedMJPEGFrame(int camera, ByteBuffer jpeg) override {
    Ask();
    RecordingPosts::ReceivedMJPEGFrame(camera, std::move(jpeg));
  }
  std::vector<ByteBuffer> answers;

 private:
  void Ask() { answers.push_back(GetFrameJPEG(0, 200, 150)); }
};

TEST_F(FrameStoreTest, OnceANewPictureIsStoredTheOldOneIsNeverServed) {
  const auto asker = std::make_shared<PictureAsker>();
  ScopedPosts posts(asker);
  // A network camera's pictures, then captured frames (which win over them).
  const ByteBuffer red_jpeg = JpegOf(MakeSolidImage(640, 480, 0, 0, 255));
  const ByteBuffer green_jpeg = JpegOf(MakeSolidImage(640, 480, 0, 255, 0));
  const VideoFrame red(MakeSolidImage(640, 480, 0, 0, 255));
  const VideoFrame blue(MakeSolidImage(640, 480, 255, 0, 0));
  struct Case {
    const char* what;
    const VideoFrame *old_frame, *new_frame;
    const ByteBuffer *old_jpeg, *new_jpeg;
    int channel;  // the bright one of the new picture, in BGRX order
  };
  for (const Case& c : {Case{"network picture", nullptr, nullptr, &red_jpeg, &green_jpeg, 1},
                        Case{"captured frame", &red, &blue, nullptr, nullptr, 0}}) {
    ProcessFrame(0, c.old_frame, c.old_jpeg);
    GetFrameJPEG(0, 200, 150);  // cached for the old picture
    asker->answers.clear();
    ProcessFrame(0, c.new_frame, c.new_jpeg);
    ASSERT_EQ(asker->answers.size(), 1u) << c.what;
    const Image seen = Decode(asker->answers[0]);
    ASSERT_TRUE(seen.IsValid()) << c.what;
    EXPECT_GT(PixelAt(seen, 100, 75)[c.channel], 200) << c.what;
    // What was encoded of the new picture stays cached for it.
    const u64 encodes = GetJpegEncodeCount(0);
    EXPECT_EQ(GetFrameJPEG(0, 200, 150), asker->answers[0]) << c.what;
    EXPECT_EQ(GetJpegEncodeCount(0), encodes) << c.what;
  }
}

TEST_F(FrameStoreTest, CachedSizesAreBoundedLeastRecentlyUsedFirst) {
  const VideoFrame frame = CentreFrame(640, 480);
  ProcessFrame(0, &frame, nullptr);
  const u64 start = GetJpegEncodeCount(0);
  for (u32 i = 0; i < kMaxCachedJpegSizes; ++i) GetFrameJPEG(0, 100 + i, 100);
  EXPECT_EQ(GetJpegEncodeCount(0), start + kMaxCachedJpegSizes);
  GetFrameJPEG(0, 100, 100);  // the oldest size, used again
  GetFrameJPEG(0, 300, 200);  // one size too many: drops 101 x 100
  EXPECT_EQ(GetJpegEncodeCount(0), start + kMaxCachedJpegSizes + 1);
  GetFrameJPEG(0, 100, 100);
  GetFrameJPEG(0, 107, 100);
  EXPECT_EQ(GetJpegEncodeCount(0), start + kMaxCachedJpegSizes + 1);
  GetFrameJPEG(0, 101, 100);
  EXPECT_EQ(GetJpegEncodeCount(0), start + kMaxCachedJpegSizes + 2);
}

TEST_F(FrameStoreTest, CompressionComesFromTheSettings) {
  // At the picture's own size nothing is scaled, so the JPEG is exactly the
  // encoder's at the camera's quality; 0 means the strongest compression.
  const Image source = MakeTexturedImage(640, 480);
  const VideoFrame frame(source);
  struct Case {
    i32 factor;
    float quality;
  };
  for (const Case& c : {Case{0, 0.0f}, Case{50, 0.5f}, Case{100, 1.0f}}) {
    SaveCamera(0, [&](CameraSettings& s) { s.ImageCompressionFactor = c.factor; });
    ProcessFrame(0, &frame, nullptr);
    const ByteBuffer jpeg = GetFrameJPEG(0, 640, 480);
    EXPECT_EQ(jpeg, JpegOf(source, c.quality)) << "factor " << c.factor;
  }
}

TEST_F(FrameStoreTest, PicturesOfBothKindsAndWhoIsTold) {
  SetSelectedCamera(1);
  const ByteBuffer jpeg = JpegOf(MakeSolidImage(320, 240, 0, 255, 0));
  const VideoFrame frame = CentreFrame(640, 480);
  m_posts->Take();
  ProcessFrame(0, &frame, nullptr);  // not the selected camera
  ProcessFrame(0, nullptr, &jpeg);
  const std::vector<std::string> quiet = m_posts->Posts();
  EXPECT_TRUE(std::none_of(quiet.begin(), quiet.end(), [](const std::string& post) { return post.rfind("Received", 0) == 0; }));
  // The captured frame wins over the network picture while both are held.
  EXPECT_EQ(Decode(GetFrameJPEG(0, 2000, 2000)).Width(), 640);

  ProcessFrame(1, nullptr, &jpeg);
  ProcessFrame(1, &frame, nullptr);
  const std::vector<std::string> posts = m_posts->Posts();
  EXPECT_NE(std::find(posts.begin(), posts.end(), "ReceivedVideoFrame"), posts.end());
  const std::string network_post = "ReceivedMJPEGFrame 1 " + std::to_string(jpeg.Size());  // names its camera
  EXPECT_NE(std::find(posts.begin(), posts.end(), network_post), posts.end());
  ASSERT_EQ(m_posts->Frames().size(), 1u);
  EXPECT_EQ(m_posts->Frames()[0], jpeg);

  // The previews share the frame's pixels; the preview picture is red first.
  const VideoFrame retained = RetainCurrentVideoFrame(1);
  EXPECT_EQ(retained.BaseAddress(), frame.BaseAddress());
  const Image preview = GetPreviewImageRep(1);
  ASSERT_TRUE(preview.IsValid());
  EXPECT_EQ(preview.Width(), 640);
  EXPECT_EQ(PixelAt(preview, 320, 240), (std::vector<int>{0, 0, 255}));
  EXPECT_FALSE(RetainCurrentVideoFrame(5).IsValid());
  EXPECT_FALSE(GetPreviewImageRep(5).IsValid());
}

TEST_F(FrameStoreTest, CaptureAndViewersAtOnce) {
  // Frames replace each other while a viewer thread asks for pictures and a
  // preview holds frames: every answer is a whole picture of the size asked.
  const VideoFrame frames[2] = {CentreFrame(640, 480), CentreFrame(853, 480)};
  ProcessFrame(0, &frames[0], nullptr);
  std::thread capture([&] {
    for (int i = 0; i < 60; ++i) ProcessFrame(0, &frames[i % 2], nullptr);
  });
  int whole = 0;
  for (int i = 0; i < 60; ++i) {
    const Image picture = Decode(GetFrameJPEG(0, 427, 320));
    whole += picture.IsValid() && picture.Width() == 427 && picture.Height() == 320;
    const VideoFrame held = RetainCurrentVideoFrame(0);
    EXPECT_TRUE(held.IsValid());
  }
  capture.join();
  EXPECT_EQ(whole, 60);
}

TEST_F(FrameStoreTest, CropTo4x3KeepsTheCentreInWholePixels) {
  struct Case {
    i32 width, height;
    PixelRect expected;
  };
  for (const Case& c : {Case{853, 480, {106, 0, 640, 480}}, Case{640, 480, {0, 0, 640, 480}},
                        Case{1920, 1080, {240, 0, 1440, 1080}}, Case{1280, 720, {160, 0, 960, 720}},
                        Case{641, 480, {0, 0, 640, 480}}, Case{480, 640, {0, 140, 480, 360}},
                        Case{100, 1, {49, 0, 1, 1}}, Case{1, 100, {0, 49, 1, 1}}, Case{1, 1, {0, 0, 1, 1}},
                        Case{5, 3, {0, 0, 4, 3}}, Case{2, 3, {0, 0, 2, 2}}}) {
    const Image picture = MakeTexturedImage(c.width, c.height);
    const Image crop = CropTo4x3(picture);
    ASSERT_TRUE(crop.IsValid());
    EXPECT_EQ(crop.Width(), c.expected.width) << c.width << "x" << c.height;
    EXPECT_EQ(crop.Height(), c.expected.height) << c.width << "x" << c.height;
    EXPECT_EQ(crop.Pixels(), picture.Pixels() + c.expected.y * picture.BytesPerRow() + c.expected.x * 4)
        << c.width << "x" << c.height;
  }
  EXPECT_FALSE(CropTo4x3(Image()).IsValid());
}

TEST_F(FrameStoreTest, MotionEventsFolderIsKeyedByWhatTheCameraShows) {
  SaveCamera(1, [](CameraSettings& s) {
    s.Type = 1;
    s.MJPEGURL = "http://192.168.1.20/video.mjpg";
  });
  SaveCamera(2, [](CameraSettings& s) {
    s.Type = 1;
    s.MJPEGURL = "http://192.168.1.20/video.mjpg";
    s.LastVideoID = "ignored for a network camera";
  });
  SaveCamera(3, [](CameraSettings& s) { s.LastVideoID = "usb-0000:00:14.0-1"; });
  SaveCamera(4, [](CameraSettings& s) { s.LastVideoID = ""; });
  struct Case {
    u32 camera;
    const char* digest;
  };
  for (const Case& c : {Case{1, "8e6d5205aab531e938682d64664f129e42655ee1"},
                        Case{2, "8e6d5205aab531e938682d64664f129e42655ee1"},
                        Case{3, "b067d7daa17c4e4b8cdf2d74bd9c8683277b90bc"},
                        Case{4, "da39a3ee5e6b4b0d3255bfef95601890afd80709"}}) {
    const std::string folder = GetMotionEventsFolder(c.camera);
    EXPECT_EQ(folder, EventsRoot() + "/" + c.digest);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
}

TEST_F(FrameStoreTest, OfflinePictureIsAJpeg) {
  const ByteBuffer offline = LoadOfflineImage();
  ASSERT_GT(offline.Size(), 0u);
  const Image picture = Decode(offline);
  ASSERT_TRUE(picture.IsValid());
  EXPECT_EQ(picture.Width(), 640);
  EXPECT_EQ(picture.Height(), 480);
}

// Frames for the motion pipeline: a bright square on a dark ground at one of
// two places.
VideoFrame SquareAt(i32 x) {
  Image picture = MakeSolidImage(640, 480, 30, 30, 30);
  FillRect(picture, PixelRect{x, 200, 64, 64}, 230, 230, 230);
  return VideoFrame(picture);
}

class MotionPipelineTest : public FramesFixture {
 protected:
  // Feeds a frame after advancing the clock; returns the motion posts.
  std::vector<std::string> Feed(const VideoFrame& frame, long advance_ms, u32 camera = 0) {
    m_clock.AdvanceMs(advance_ms);
    m_posts->Take();
    ProcessFrame(camera, &frame, nullptr);
    std::vector<std::string> motion;
    for (const std::string& post : m_posts->Take()) {
      if (post.rfind("MotionDetected", 0) == 0) motion.push_back(post);
    }
    return motion;
  }
  std::string CameraFolder(u32 camera = 0) { return GetMotionEventsFolder(camera); }
};

TEST_F(MotionPipelineTest, ReportsMotionAtTheDetectionWait) {
  const VideoFrame left = SquareAt(100), right = SquareAt(400);
  using Posts = std::vector<std::string>;
  EXPECT_EQ(Feed(left, 500), (Posts{"MotionDetected 0"}));  // first analysis only records
  EXPECT_EQ(Feed(right, 100), Posts{});                     // within the wait: not analysed
  EXPECT_EQ(Feed(right, 400), (Posts{"MotionDetected 1"}));
  EXPECT_EQ(GetMotionDetected(0), 1);
  EXPECT_EQ(Feed(right, 500), (Posts{"MotionDetected 0"}));
  EXPECT_EQ(GetMotionDetected(0), 0);

  // Another camera is analysed as well but not posted about.
  SaveCamera(1);
  EXPECT_EQ(Feed(left, 500, 1), Posts{});
  EXPECT_EQ(Feed(right, 500, 1), Posts{});
  EXPECT_EQ(GetMotionDetected(1), 1);

  // Detection switched off: no analysis at all.
  SaveCamera(0, [](CameraSettings& s) { s.DetectMotion = false; });
  EXPECT_EQ(Feed(left, 1000), Posts{});
  EXPECT_EQ(GetMotionDetected(0), 0);
}

TEST_F(MotionPipelineTest, NetworkPicturesAreAnalysedToo) {
  const ByteBuffer still = JpegOf(SquareAt(100).CleanImage()), moved = JpegOf(SquareAt(400).CleanImage());
  m_clock.AdvanceMs(500);
  ProcessFrame(0, nullptr, &still);
  m_clock.AdvanceMs(500);
  ProcessFrame(0, nullptr, &moved);
  EXPECT_EQ(GetMotionDetected(0), 1);
  m_clock.AdvanceMs(500);
  ProcessFrame(0, nullptr, &moved);
  EXPECT_EQ(GetMotionDetected(0), 0);
}

TEST_F(MotionPipelineTest, PushNotificationIsMarkedDue) {
  SaveCamera(0, [](CameraSettings& s) { s.SendMotionDetectionPushNotifications = true; });
  const VideoFrame left = SquareAt(100), right = SquareAt(400);
  Feed(left, 500);
  Feed(right, 1000);  // 1.5 s after start: within a minute of the last notification
  EXPECT_EQ(TakePushNotificationPending(0), 0);
  Feed(left, 4000);  // 5.5 s: the minute has passed
  EXPECT_EQ(TakePushNotificationPending(0), 1);
  Feed(right, 1000);
  EXPECT_EQ(TakePushNotificationPending(0), 0);
  // Not recording: nothing written, however much motion.
  EXPECT_TRUE(Names(CameraFolder()).empty());
}

// A 640 x 480 frame of grey 40 (BGRX) with the 32 x 32 block at (x, y) in
// the colour given.
VideoFrame BlockAt(i32 x, i32 y, u8 c0, u8 c1, u8 c2) {
  Image picture = MakeSolidImage(640, 480, 40, 40, 40);
  FillRect(picture, PixelRect{x, y, 32, 32}, c0, c1, c2);
  return VideoFrame(picture);
}

TEST_F(MotionPipelineTest, DetectionReadsTheCamerasSettings) {
  // Grid 2 on 640 x 480 has zones of 320 x 240: the block at x = 0 lies in
  // zone 0 only, the one at x = 608 in zone 1 only. Only the first stored
  // grid of the size in use counts.
  std::vector<ZoneGrid> grids = {{4, {}}, {2, {0}}, {2, {1}}};
  for (i32 zone = 0; zone < 16; ++zone) grids[0].DisabledZones.push_back(zone);
  struct Case {
    const char* what;
    i32 grid, sensitivity, block_x;
    u8 level;  // of the changed block, on grey 40
    bool motion;
  };
  const VideoFrame plain = BlockAt(0, 0, 40, 40, 40);
  Feed(plain, 500);  // the first analysis only records
  for (const Case& c : {Case{"first grid of size 2 turns zone 0 off", 2, 32, 0, 220, false},
                        Case{"a later grid of the same size is not read", 2, 32, 608, 220, true},
                        Case{"a size without a stored grid has every zone on", 3, 32, 0, 220, true},
                        Case{"every zone of grid 4 off", 4, 32, 0, 220, false},
                        Case{"zones off", -2, 32, 0, 220, true},
                        Case{"sensitivity 0 needs a change of 56", -2, 0, 0, 80, false},
                        Case{"sensitivity 32 needs a change of 24", -2, 32, 0, 80, true}}) {
    SaveCamera(0, [&](CameraSettings& s) {
      s.MotionDetectionZoneGrids = grids;
      s.MotionDetectionZoneGridSize = c.grid;
      s.MotionSensitivity = c.sensitivity;
    });
    Feed(plain, 500);
    Feed(BlockAt(c.block_x, 0, c.level, c.level, c.level), 500);
    EXPECT_EQ(GetMotionDetected(0), c.motion ? 1 : 0) << c.what;
  }

  // A notification threshold of 2: the first picture with motion after the
  // quiet period is not enough, the second is.
  SaveCamera(1, [](CameraSettings& s) {
    s.SendMotionDetectionPushNotifications = true;
    s.NotificationThreshold = 2;
  });
  Feed(plain, 500, 1);
  Feed(BlockAt(0, 0, 220, 220, 220), 500, 1);
  EXPECT_EQ(GetMotionDetected(1), 1);
  EXPECT_EQ(TakePushNotificationPending(1), 0);
  Feed(plain, 500, 1);
  EXPECT_EQ(TakePushNotificationPending(1), 1);
}

TEST_F(MotionPipelineTest, GreyLevelsWeighRedMostAndBlueLeast) {
  // A block turning from black to 150 of red changes its grey level by 45,
  // to 150 of blue by 16: motion at the usual threshold of 24 only for red,
  // so the pictures analysed must hold red first, whatever kind they came as.
  const Image black = MakeSolidImage(640, 480, 0, 0, 0);
  Image red = MakeSolidImage(640, 480, 0, 0, 0);
  FillRect(red, PixelRect{64, 64, 32, 32}, 0, 0, 150);  // BGRX bytes
  Image blue = MakeSolidImage(640, 480, 0, 0, 0);
  FillRect(blue, PixelRect{64, 64, 32, 32}, 150, 0, 0);
  struct Case {
    const char* what;
    const Image* picture;
    bool as_jpeg;
    bool motion;
  };
  for (const Case& c : {Case{"red frame", &red, false, true}, Case{"blue frame", &blue, false, false},
                        Case{"red JPEG", &red, true, true}, Case{"blue JPEG", &blue, true, false}}) {
    for (const Image* picture : {&black, c.picture}) {
      m_clock.AdvanceMs(500);
      if (c.as_jpeg) {
        const ByteBuffer jpeg = JpegOf(*picture, 0.95f);
        ProcessFrame(0, nullptr, &jpeg);
      } else {
        const VideoFrame frame(*picture);
        ProcessFrame(0, &frame, nullptr);
      }
    }
    EXPECT_EQ(GetMotionDetected(0), c.motion ? 1 : 0) << c.what;
  }
}

TEST_F(MotionPipelineTest, RecordsMotionFramesIntoEvents) {
  SaveCamera(0, [](CameraSettings& s) { s.RecordMotionEvents = true; });
  const VideoFrame left = SquareAt(100), right = SquareAt(400);
  Feed(left, 500);
  EXPECT_TRUE(Names(CameraFolder()).empty());  // no motion yet
  Feed(right, 1500);                           // 05:06:09.250: a new event
  Feed(left, 29000);                           // 29 s later: the same event
  Feed(right, 31000);                          // 31 s later: a new one
  Feed(right, 500);                            // still: nothing written
  EXPECT_EQ(Names(CameraFolder()), (std::vector<std::string>{"2011-03-04_05.06.09", "2011-03-04_05.07.09"}));
  EXPECT_EQ(Names(CameraFolder() + "/2011-03-04_05.06.09"),
            (std::vector<std::string>{"2011-03-04_05.06.09.250.jpg", "2011-03-04_05.06.38.250.jpg"}));
  EXPECT_EQ(Names(CameraFolder() + "/2011-03-04_05.07.09"), (std::vector<std::string>{"2011-03-04_05.07.09.250.jpg"}));

  // A recorded frame is the analysed 4:3 picture.
  const Image recorded = LoadJpegFile(CameraFolder() + "/2011-03-04_05.07.09/2011-03-04_05.07.09.250.jpg");
  ASSERT_TRUE(recorded.IsValid());
  EXPECT_EQ(recorded.Width(), 640);
  EXPECT_EQ(recorded.Height(), 480);

  // After InitFrameStore the next motion frame begins an event of its own.
  InitFrameStore();
  Feed(left, 1000);
  EXPECT_EQ(Names(CameraFolder()).size(), 3u);
}

TEST_F(MotionPipelineTest, TwoFramesInOneMillisecondLeaveOneWholeFile) {
  SaveCamera(0, [](CameraSettings& s) {
    s.RecordMotionEvents = true;
    s.MotionDetectionWait = 0;
  });
  Feed(SquareAt(100), 0);
  Feed(SquareAt(400), 1000);
  Feed(SquareAt(100), 0);  // same millisecond
  const std::string event = CameraFolder() + "/2011-03-04_05.06.08";
  const std::vector<std::string> names = Names(event);
  ASSERT_EQ(names, (std::vector<std::string>{"2011-03-04_05.06.08.250.jpg"}));  // nothing hidden left either
  std::ifstream in(event + "/" + names[0], std::ios::binary);
  const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One JPEG, not two joined: a single start marker, the end marker last.
  int starts = 0;
  for (size_t i = 0; i + 2 < bytes.size(); ++i) starts += bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF;
  EXPECT_EQ(starts, 1);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
  EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
}

TEST_F(MotionPipelineTest, AFailedWriteLeavesWhatWasThere) {
  const std::string folder = Folder() + "/write";
  std::filesystem::create_directories(folder + "/stem.jpg/inside");  // the name is taken by a folder
  const u8 jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_FALSE(WriteMotionFrame(folder, "stem", jpeg, sizeof(jpeg)));
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"stem.jpg"}));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/stem.jpg/inside"));
  EXPECT_FALSE(WriteMotionFrame(folder + "/missing", "stem", jpeg, sizeof(jpeg)));
  EXPECT_FALSE(WriteMotionFrame(folder, "empty", jpeg, 0));
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"stem.jpg"}));

  EXPECT_TRUE(WriteMotionFrame(folder, "good", jpeg, sizeof(jpeg)));
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"good.jpg", "stem.jpg"}));
  EXPECT_EQ(std::filesystem::file_size(folder + "/good.jpg"), sizeof(jpeg));
}

}  // namespace
