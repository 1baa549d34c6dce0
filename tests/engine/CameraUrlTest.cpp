#include "engine/CameraUrl.h"

#include <gtest/gtest.h>

namespace {

TEST(CameraUrlTest, SplitsHostPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
    i32 port;
    const char* path;
  };
  const Case cases[] = {
      {"http://cam.example:8080/video.cgi?resolution=32", "cam.example", 8080, "/video.cgi?resolution=32"},
      {"http://10.0.0.5:8081", "10.0.0.5", 8081, "/"},  // a port and no path
      {"http://10.0.0.5", "10.0.0.5", 80, "/"},
      {"http://cam:80/x", "cam", 80, "/x"},
      {"http://cam/a/b?t=1:2", "cam", 80, "/a/b?t=1:2"},  // a ':' after the host is not a port
      {"http://cam:/x", "cam", 80, "/x"},                 // ':' without a number
      {"http://cam:abc/x", "cam", 80, "/x"},
      {"http://cam:554x/y", "cam", 554, "/y"},  // the number ends at the first other character
      {"HTTP://Cam:99/P", "Cam", 99, "/P"},
      // An address typed without a scheme is read as http.
      {"cam.example/video.cgi", "cam.example", 80, "/video.cgi"},
      {"127.0.0.1:8081/video?x=1", "127.0.0.1", 8081, "/video?x=1"},
      {"cam.example", "cam.example", 80, "/"},
      {"cam/a?u=http://other/b", "cam", 80, "/a?u=http://other/b"},  // a "://" in the path is no scheme
      {"", "", -1, ""},  // no address at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GetUrlHost(c.url), c.host);
    EXPECT_EQ(GetUrlPort(c.url), c.port);
    EXPECT_EQ(GetUrlPath(c.url), c.path);
  }
}

TEST(CameraUrlTest, LongUrlsAreReadWithinTheirField) {
  // The functions see at most 1023 bytes; a longer path is cut, and a port
  // number too long for the result saturates instead of wrapping.
  const std::string url = "http://cam:8080/" + std::string(2000, 'p');
  EXPECT_EQ(GetUrlPath(url).size(), 1023u - std::string("http://cam:8080").size());
  EXPECT_EQ(GetUrlPort("http://cam:99999999999999999999/"), 2147483647);
  EXPECT_FALSE(IsVideoCgiUrl(std::string(1020, 'x') + "/video.cgi"));
}

TEST(CameraUrlTest, FamiliesIgnoreCase) {
  struct Case {
    const char* url;
    bool cgiMjpg, videoCgi, videoMjpg, nph;
  };
  const Case cases[] = {
      {"http://h/cgi/mjpg/mjpg.cgi", true, false, false, false},
      {"http://h/CGI/MJPG/MJPEG.CGI", true, false, false, false},
      {"http://h/cgi/jpg/image.cgi", true, false, false, false},
      {"http://h/cgi/mjpg.cgi?x", true, false, false, false},
      {"HTTP://H:8080/VIDEO.CGI", false, true, false, false},
      {"http://h/Video.MJPG", false, false, true, false},
      {"http://h/nphMotionJpeg?Resolution=320x240", false, false, false, true},
      {"http://h/video.cgi/nphmotionjpeg", false, true, false, true},  // both patterns
      {"http://h/mjpg/video.mjpeg", false, false, false, false},
      {"http://h/cgi/mjpg", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsCgiMjpgUrl(c.url), c.cgiMjpg);
    EXPECT_EQ(IsVideoCgiUrl(c.url), c.videoCgi);
    EXPECT_EQ(IsVideoMjpgUrl(c.url), c.videoMjpg);
    EXPECT_EQ(IsNphMotionJpegUrl(c.url), c.nph);
  }
}

}  // namespace
