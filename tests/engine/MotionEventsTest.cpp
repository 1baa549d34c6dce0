#include "engine/MotionEvents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "tests/engine/FramesFixture.h"
#include "tests/support/TestPictures.h"

namespace {

// One camera's events on disk:
//   2011-03-04_05.06.07: three frames (one with a trailing ".tmp", which
//     still reads as a frame) and entries that are not frames;
//   2011-03-05_10.00.00: one frame that is not a picture;
//   2011-03-06_00.00.00: no frame at all;
//   and entries that are not events.
class MotionEventsTest : public FramesFixture {
 protected:
  MotionEventsTest() {
    m_root = GetMotionEventsFolder(0);
    const std::string first = m_root + "/2011-03-04_05.06.07";
    std::filesystem::create_directories(first);
    // Left and right quarters red, the centre square blue (BGRX), 640 x 480.
    Image picture = MakeSolidImage(640, 480, 0, 0, 255);
    FillRect(picture, PixelRect{80, 0, 480, 480}, 255, 0, 0);
    m_frame = EncodeJpeg(picture, 0.9f);
    WriteFile(first + "/2011-03-04_05.06.09.250.jpg", m_frame);
    WriteFile(first + "/2011-03-04_05.06.07.900.jpg", EncodeJpeg(MakeSolidImage(320, 240, 0, 255, 0), 0.9f));
    WriteFile(first + "/2011-03-04_05.06.08.100.jpg.tmp", m_frame);
    WriteFile(first + "/.2011-03-04_05.06.08.000.jpg", m_frame);  // hidden
    WriteFile(first + "/notes.txt", {1, 2, 3});
    std::filesystem::create_directories(first + "/2011-03-04_05.06.10.000.jpg");  // a folder
    std::filesystem::create_directories(m_root + "/2011-03-05_10.00.00");
    WriteFile(m_root + "/2011-03-05_10.00.00/2011-03-05_10.00.00.000.jpg", {'t', 'e', 'x', 't'});
    std::filesystem::create_directories(m_root + "/2011-03-06_00.00.00");
    std::filesystem::create_directories(m_root + "/.2011-03-07_00.00.00/x");
    WriteFile(m_root + "/.2011-03-07_00.00.00/2011-03-07_00.00.00.000.jpg", m_frame);
    std::filesystem::create_directories(m_root + "/holiday");
    WriteFile(m_root + "/holiday/2011-03-08_00.00.00.000.jpg", m_frame);
    WriteFile(m_root + "/2011-03-09_00.00.00", m_frame);  // a file named like an event
    std::filesystem::create_directory_symlink(first, m_root + "/2011-03-10_00.00.00");
  }

  std::vector<MotionEventEntry> List() {
    std::vector<MotionEventEntry> events;
    ListMotionEvents(0, events);
    return events;
  }

  EventFrameRequest Request(const std::string& event, i32 index) {
    EventFrameRequest request;
    request.event_name = event;
    request.frame_index = index;
    return request;
  }

  std::string m_root;
  std::vector<u8> m_frame;
};

TEST_F(MotionEventsTest, ListsEventsWithFrames) {
  std::vector<MotionEventEntry> events(1);
  events[0].name = "kept";
  ListMotionEvents(0, events);  // appends
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "kept");
  EXPECT_EQ(events[1].name, "2011-03-04_05.06.07");
  EXPECT_EQ(events[1].frame_count, 3u);
  EXPECT_EQ(events[1].data.Size(), 0u);
  EXPECT_EQ(events[2].name, "2011-03-05_10.00.00");
  EXPECT_EQ(events[2].frame_count, 1u);

  std::vector<MotionEventEntry> none;
  SaveCamera(1, [&](CameraSettings& s) { s.MotionEventsFolder = Folder() + "/missing"; });
  ListMotionEvents(1, none);
  EXPECT_TRUE(none.empty());
}

TEST_F(MotionEventsTest, ReadsFramesOldestFirstWithTheirTime) {
  struct Case {
    i32 index;
    bool found;
    const char* timestamp;
    i32 width;
  };
  for (const Case& c : {Case{0, true, "2011-03-04 05:06:07.900", 320}, Case{1, true, "2011-03-04 05:06:08.100", 640},
                        Case{2, true, "2011-03-04 05:06:09.250", 640}, Case{3, false, "before", 0},
                        Case{-1, false, "before", 0}}) {
    EventFrameRequest request = Request("2011-03-04_05.06.07", c.index);
    request.timestamp = "before";
    const Image picture = LoadEventFrame(0, request);
    EXPECT_EQ(picture.IsValid(), c.found) << c.index;
    EXPECT_EQ(request.timestamp, c.timestamp) << c.index;
    if (picture.IsValid()) {
      EXPECT_EQ(picture.Width(), c.width);
    }
  }
  // A frame file that is not a picture: the time is known, the picture not.
  EventFrameRequest broken = Request("2011-03-05_10.00.00", 0);
  EXPECT_FALSE(LoadEventFrame(0, broken).IsValid());
  EXPECT_EQ(broken.timestamp, "2011-03-05 10:00:00.000");
}

TEST_F(MotionEventsTest, FramesComeAtTheSizeAskedUnlessLarger) {
  struct Case {
    i32 max_width, max_height;
    i32 width, height;
  };
  for (const Case& c : {Case{427, 320, 427, 320}, Case{800, 600, 640, 480}, Case{427, 600, 640, 480},
                        Case{640, 480, 640, 480}, Case{100, 400, 100, 400}}) {
    EventFrameRequest request = Request("2011-03-04_05.06.07", 2);
    GetEventFrame(0, request, c.max_width, c.max_height);
    const Image picture = Decode(request.jpeg);
    ASSERT_TRUE(picture.IsValid()) << c.max_width << "x" << c.max_height;
    EXPECT_EQ(picture.Width(), c.width);
    EXPECT_EQ(picture.Height(), c.height);
    EXPECT_EQ(request.timestamp, "2011-03-04 05:06:09.250");
  }
  // Nothing to load, or a size of nothing: the JPEG stays as it was.
  for (auto [index, width, height] : {std::tuple{3, 427, 320}, std::tuple{2, 0, 320}, std::tuple{2, -5, -5}}) {
    EventFrameRequest request = Request("2011-03-04_05.06.07", index);
    request.jpeg = ByteBuffer("old", 3);
    GetEventFrame(0, request, width, height);
    EXPECT_EQ(request.jpeg, ByteBuffer("old", 3)) << index << " " << width;
  }
  // The camera's compression applies.
  SaveCamera(0, [&](CameraSettings& s) { s.ImageCompressionFactor = 90; });
  EventFrameRequest best = Request("2011-03-04_05.06.07", 2);
  GetEventFrame(0, best, 640, 480);
  SaveCamera(0, [&](CameraSettings& s) { s.ImageCompressionFactor = 0; });
  EventFrameRequest smallest = Request("2011-03-04_05.06.07", 2);
  GetEventFrame(0, smallest, 640, 480);
  EXPECT_LT(smallest.jpeg.Size(), best.jpeg.Size());
}

TEST_F(MotionEventsTest, ThumbnailsAreTheCentreSquareWithinBounds) {
  struct Case {
    i32 size;
    i32 side;  // 0: no thumbnail
  };
  for (const Case& c : {Case{55, 55}, Case{75, 75}, Case{480, 480}, Case{100000, 480}, Case{0, 0}, Case{-3, 0}}) {
    EventFrameRequest request = Request("2011-03-04_05.06.07", 2);
    GetEventFrameThumbnail(0, request, c.size);
    EXPECT_EQ(request.timestamp, "2011-03-04 05:06:09.250");
    if (c.side == 0) {
      EXPECT_EQ(request.jpeg.Size(), 0u) << c.size;
      continue;
    }
    const Image thumbnail = Decode(request.jpeg);
    ASSERT_TRUE(thumbnail.IsValid()) << c.size;
    EXPECT_EQ(thumbnail.Width(), c.side);
    EXPECT_EQ(thumbnail.Height(), c.side);
    // The 480 x 480 centre starts at x = 80: all blue, no red margin.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{c.side - 1, c.side - 1}}) {
      const std::vector<int> bgr = PixelAt(thumbnail, x, y);
      EXPECT_TRUE(bgr[0] > 200 && bgr[2] < 60) << c.size << " at " << x;
    }
  }
  // A tall picture gives its middle square too.
  Image tall = MakeSolidImage(100, 300, 0, 0, 255);
  FillRect(tall, PixelRect{0, 100, 100, 100}, 255, 0, 0);
  const Image square = Decode(MakeSquareThumbnail(tall, 50.0f));
  ASSERT_TRUE(square.IsValid());
  EXPECT_EQ(square.Width(), 50);
  EXPECT_GT(PixelAt(square, 0, 0)[0], 200);
  EXPECT_EQ(MakeSquareThumbnail(tall, std::numeric_limits<float>::quiet_NaN()).Size(), 0u);
  // 2000 a side is more than a thumbnail needs.
  EXPECT_EQ(Decode(MakeSquareThumbnail(MakeSolidImage(3000, 2000, 1, 2, 3), 5000.0f)).Width(), kMaxThumbnailSide);

  // Event thumbnails come from the oldest frame (here the green 320 x 240).
  const Image event = Decode(GetEventThumbnail(0, "2011-03-04_05.06.07", 55));
  ASSERT_TRUE(event.IsValid());
  EXPECT_EQ(event.Width(), 55);
  EXPECT_GT(PixelAt(event, 27, 27)[1], 200);
  EXPECT_EQ(GetEventThumbnail(0, "2011-03-05_10.00.00", 55).Size(), 0u);  // not a picture
  EXPECT_EQ(GetEventThumbnail(0, "2011-03-06_00.00.00", 55).Size(), 0u);  // no frame
  EXPECT_EQ(GetEventThumbnail(0, "2011-03-01_00.00.00", 55).Size(), 0u);  // no such event
}

TEST_F(MotionEventsTest, DeletesFramesAndEvents) {
  const std::string first = m_root + "/2011-03-04_05.06.07";
  DeleteEventFrame(0, Request("2011-03-04_05.06.07", 3));  // one past the last: nothing
  DeleteEventFrame(0, Request("2011-03-04_05.06.07", -1));
  EXPECT_EQ(List()[0].frame_count, 3u);
  DeleteEventFrame(0, Request("2011-03-04_05.06.07", 1));
  EXPECT_FALSE(std::filesystem::exists(first + "/2011-03-04_05.06.08.100.jpg.tmp"));
  EXPECT_EQ(List()[0].frame_count, 2u);

  DeleteMotionEvent(0, "2011-03-05_10.00.00");
  EXPECT_FALSE(std::filesystem::exists(m_root + "/2011-03-05_10.00.00"));
  ASSERT_EQ(List().size(), 1u);

  // All events: the listed ones go, with everything inside them; folders
  // without frames and entries that are not events stay.
  DeleteAllMotionEvents(0);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Names(m_root), (std::vector<std::string>{".2011-03-07_00.00.00", "2011-03-06_00.00.00",
                                                     "2011-03-09_00.00.00", "2011-03-10_00.00.00", "holiday"}));
}

TEST_F(MotionEventsTest, NamesThatLeaveTheFolderAreRefused) {
  // The camera's folder sits beside this one, which must survive whatever
  // a viewer names.
  const std::string outside = m_root + "/../victim";
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/2011-03-04_05.06.07.000.jpg", m_frame);
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("../victim"),
                                  std::string("2011-03-04_05.06.07/.."), std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsSafePathComponent(name));
    DeleteMotionEvent(0, name);
    DeleteEventFrame(0, Request(name, 0));
    EXPECT_EQ(GetEventThumbnail(0, name, 55).Size(), 0u);
    EventFrameRequest request = Request(name, 0);
    EXPECT_FALSE(LoadEventFrame(0, request).IsValid());
    GetEventFrame(0, request, 427, 320);
    GetEventFrameThumbnail(0, request, 75);
    EXPECT_EQ(request.jpeg.Size(), 0u);
  }
  EXPECT_TRUE(std::filesystem::exists(outside + "/2011-03-04_05.06.07.000.jpg"));
  EXPECT_EQ(List().size(), 2u);
  EXPECT_TRUE(IsSafePathComponent("2011-03-04_05.06.07"));
  EXPECT_TRUE(IsSafePathComponent("..."));
}

TEST_F(MotionEventsTest, RemovalNeverFollowsLinks) {
  const std::string keep = Folder() + "/keep";
  std::filesystem::create_directories(keep + "/inner");
  WriteFile(keep + "/precious.jpg", m_frame);
  WriteFile(keep + "/inner/precious.jpg", m_frame);

  // An event holding links to a folder and to a file outside.
  const std::string event = m_root + "/2011-03-04_05.06.07";
  std::filesystem::create_directory_symlink(keep, event + "/link-to-folder");
  std::filesystem::create_symlink(keep + "/precious.jpg", event + "/link-to-file.jpg");
  std::filesystem::create_directories(event + "/sub/deeper");
  WriteFile(event + "/sub/deeper/frame.jpg", m_frame);
  EXPECT_EQ(RemoveDirectoryRecursive(event), -1);  // the links stay, so the folder does too
  EXPECT_EQ(Names(event), (std::vector<std::string>{"link-to-file.jpg", "link-to-folder"}));
  EXPECT_EQ(Names(keep), (std::vector<std::string>{"inner", "precious.jpg"}));
  EXPECT_TRUE(std::filesystem::exists(keep + "/inner/precious.jpg"));

  // A path that is itself a link to a folder is not emptied, nor removed.
  EXPECT_EQ(RemoveDirectoryRecursive(m_root + "/2011-03-10_00.00.00"), -1);
  DeleteMotionEvent(0, "2011-03-10_00.00.00");
  EXPECT_TRUE(std::filesystem::is_symlink(m_root + "/2011-03-10_00.00.00"));

  // A plain tree goes entirely; a missing one is a failure.
  const std::string tree = Folder() + "/tree";
  std::filesystem::create_directories(tree + "/a/b/c");
  WriteFile(tree + "/a/b/c/.hidden", m_frame);
  WriteFile(tree + "/top.jpg", m_frame);
  EXPECT_EQ(RemoveDirectoryRecursive(tree), 0);
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_EQ(RemoveDirectoryRecursive(tree), -1);
}

}  // namespace
