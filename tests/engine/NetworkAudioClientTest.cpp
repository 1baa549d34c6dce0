/*
 * Drives NetworkAudioClient for camera 0 against a scripted loopback camera, with the time taken
 * from a fake clock. Two groups of tests call the request helpers directly: FormatAudioRequest,
 * FormatAudioUrl and GetAudioKind. The others go through the fixture, which follows a fixed order:
 * save the camera's URL, build the client, create its socket, then connect. After that, Pump
 * alternates one server service with one client Process call. The results are read from three
 * places: the packets queued for camera 0, its error text, and the server's connection and request
 * records.
 */
#include "engine/NetworkAudioClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoopbackCameraServer.h"
#include "tests/support/NetworkCameraSettings.h"
#include "tests/support/RecordingPosts.h"

namespace {

// An empty buffer yields an empty string without reading Data(); otherwise the bytes are copied as
// they are, NULs included.
std::string Text(const ByteBuffer& buffer) {
  return buffer.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

// Every multipart test frames its parts with "audioboundary", the boundary this header announces.
const std::string kMultipartOk =
    ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=audioboundary\r\n");
// Reply header for the ASF stream of kind 2, which carries ADPCM sound rather than raw parts.
const std::string kAsfOk = ReplyHeader("HTTP/1.1 200 OK", "Content-Type: video/x-ms-asf\r\n");

// Distinct bytes, so a packet cut in the wrong place shows.
std::string Ramp(size_t length, u32 seed = 0) {
  std::string bytes;
  // Byte i is (i * 7 + seed) mod 256, so seed 0 gives 0, 7, 14, 21 and so on. Because 7 and 256
  // share no factor, any 256 consecutive bytes are all different, and a shifted or dropped byte
  // changes the compared string.
  for (size_t i = 0; i < length; ++i) bytes += static_cast<char>((i * 7 + seed) & 0xFF);
  return bytes;
}

TEST(NetworkAudioClientRequestTest, RequestsTheSoundOfEachKind) {
  struct Case {
    u32 kind;
    std::string url, login, password;
    bool http10;
    std::string request;
  };
  const std::string agent = "User-Agent: TaviSource 2.7.2.0\r\n";
  // Kind 2 keeps the host and port but asks for /videostream.asf, with the login in the query.
  // Kind 0 rewrites the path and leaves ":80" out of Host. Kind 1 drops the query and uses
  // HTTP/1.0 when asked. An Authorization line appears only when the login is non-empty; an empty
  // password still gets one.
  const Case cases[] = {
      {2, "http://cam.example:8080/video.cgi", "admin", "secret", false,
       "GET /videostream.asf?rate=23&user=admin&pwd=secret HTTP/1.1\r\nHost: cam.example:8080\r\n" + agent +
           "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
      {2, "http://cam.example/video.cgi", "", "", false,
       "GET /videostream.asf?rate=23&user=&pwd= HTTP/1.1\r\nHost: cam.example\r\n" + agent + "\r\n"},
      {0, "http://cam.example:80/cgi/mjpg/mjpg.cgi", "admin", "", false,
       "GET /cgi/audio/audio.cgi?type=PCM HTTP/1.1\r\nHost: cam.example\r\n" + agent +
           "Authorization: Basic YWRtaW46\r\n\r\n"},
      {1, "http://10.1.2.3:81/video.mjpg?x=1", "", "", true,
       "GET /audio.pcm HTTP/1.0\r\nHost: 10.1.2.3:81\r\n" + agent + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(FormatAudioRequest(c.kind, c.url, c.login, c.password, c.http10), c.request);
  }
  // The port is always written in the audio URL, 80 included.
  EXPECT_EQ(FormatAudioUrl(0, "http://cam.example/cgi/mjpg/mjpg.cgi"),
            "http://cam.example:80/cgi/audio/audio.cgi?type=PCM");
}

TEST(NetworkAudioClientRequestTest, KindFollowsTheUrlFamilyInOrder) {
  struct Case {
    std::string url;
    bool has;
    u32 kind;
  };
  // Matching ignores case, and the families are tried in order. "image.cgi?video.mjpg" is kind 0
  // although it also holds "video.mjpg", and "video.mjpg?/video.cgi" is kind 1. URLs of no family
  // return false.
  const Case cases[] = {
      {"http://c/CGI/MJPG/MJPEG.CGI", true, 0},
      {"http://c/cgi/jpg/image.cgi?video.mjpg", true, 0},
      {"http://c/video.mjpg?/video.cgi", true, 1},
      {"http://c/Video.cgi", true, 2},
      {"http://c/nphMotionJpeg", false, 0},
      {"http://c/snapshot.jpg", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // 99 is no kind, so a match that failed to write the kind would show; the kind is checked only
    // when a match is reported.
    u32 kind = 99;
    EXPECT_EQ(GetAudioKind(c.url, kind), c.has);
    if (c.has) {
      EXPECT_EQ(kind, c.kind);
    }
  }
}

// Camera 0 as a network camera on the loopback server, time on a fake clock.
class NetworkAudioClientTest : public ::testing::Test {
 protected:
  NetworkAudioClientTest() {
    // The in-memory store receives what SaveNetworkCamera writes, for this test only.
    SetCurrentSettingsStore(SettingsStore::InMemory());
    InitThreadData();
    // Empties camera 0's packet queue of anything an earlier test left behind.
    TakeQueuedPackets(0);
  }
  ~NetworkAudioClientTest() override {
    // The client is destroyed first, while the settings store is still set. Then its last packets
    // are drained, and only after that is the store cleared.
    m_client.reset();
    TakeQueuedPackets(0);
    SetCurrentSettingsStore(nullptr);
  }

  void SaveCamera(const std::string& url, const std::string& login = "", const std::string& password = "") {
    ASSERT_TRUE(SaveNetworkCamera(url, login, password));
  }

  // The connection manager's calling order: create, socket, connect.
  void Start(LoopbackCameraServer& server, u32 kind) {
    // Pump and Drain serve this server from now on, so a test can use its own server for each
    // case.
    m_serverInUse = &server;
    m_client = std::make_unique<NetworkAudioClient>(0, kind);
    // A result of 0 means the socket was created; Connect is then given the server's own address.
    ASSERT_EQ(m_client->CreateSocket(0), 0);
    m_client->Connect(server.Address());
  }

  // Serves and polls until done() holds; false when it never did.
  bool Pump(const std::function<bool()>& done, int steps = 3000) {
    // Pump never moves the fake clock itself: the number of steps bounds the work, not time.
    // done() is checked only after both sides have run once.
    for (int i = 0; i < steps; ++i) {
      m_serverInUse->Service();
      m_client->Process();
      if (done()) return true;
    }
    return false;
  }
  void Idle(int steps = 20) {
    // Runs a fixed number of steps with no goal, so that bytes still in flight are read and
    // processed.
    Pump([] { return false; }, steps);
  }
  // Polls until the camera's script has run and its bytes have been read.
  void Drain(size_t connection = 0) {
    Pump([&] { return m_serverInUse->Finished(connection); }, 20000);
    // The server may finish before the client has read its last bytes; the extra idle steps let
    // the client catch up.
    Idle();
  }

  FakeClock m_clock;
  // Declared after m_clock and before m_client, so the fake clock is installed before the client
  // exists and stays installed until it is gone.
  ScopedClock m_scopedClock{m_clock};
  ScopedPosts m_posts;
  LoopbackCameraServer m_server;
  // Points at m_server by default; Start repoints it for tests that create their own server.
  LoopbackCameraServer* m_serverInUse = &m_server;
  std::unique_ptr<NetworkAudioClient> m_client;
};

TEST_F(NetworkAudioClientTest, MultipartPartsBecomePacketsOfWholeSamples) {
  struct Case {
    const char* name;
    u32 kind;
    std::string lengthName;
    u32 body;                        // part length
    std::vector<u32> packets;        // bytes of each packet
    u32 skipped;                     // bytes of the part that are not sound
  };
  // For the cgi family, each part loses a 28-byte prefix: 2076 - 28 = 2048, which gives 1024 +
  // 1024. The other family splits a part into packets of at most 370 bytes, each of an even
  // length: 332 + 334 + 334 = 1000. A 741-byte part loses its odd last byte, and 740 = 246 + 246 +
  // 248. A part of 20 bytes is all prefix, so it gives no packet.
  const Case cases[] = {
      // 2076 - 28 = 2048 bytes: two packets of 1024.
      {"cgi family", 0, "Content-Length", 2076, {1024, 1024}, 28},
      // 1000 bytes in three packets of at most 370, cut between samples.
      {"video.mjpg family", 1, "content-LENGTH", 1000, {332, 334, 334}, 0},
      {"odd length", 1, "CONTENT-LENGTH", 741, {246, 246, 248}, 0},
      {"cgi part shorter than its prefix", 0, "Content-Length", 20, {}, 20},
      {"empty part", 1, "Content-Length", 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed differs by kind, so the two families send different bytes.
    const std::string body = Ramp(c.body, c.kind);
    const std::string stream = kMultipartOk + AudioPart(body, "audioboundary", c.lengthName) +
                               AudioPart(body, "audioboundary", c.lengthName);
    // The same stream is delivered with each slice value given to Send; the packets must come out
    // the same each time.
    for (const size_t slice : {size_t{0}, size_t{1}, size_t{97}}) {
      SCOPED_TRACE(slice);
      LoopbackCameraServer server;
      LoopbackCameraServer::Script script;
      server.AddScript(script.Send(stream, slice));
      // The path puts the URL in the family of the kind under test.
      SaveCamera(server.Url(c.kind == 0 ? "/cgi/mjpg/mjpg.cgi" : "/video.mjpg"));
      Start(server, c.kind);
      Drain();
      const std::vector<MediaPacket> packets = TakeQueuedPackets(0);
      ASSERT_EQ(packets.size(), 2 * c.packets.size());
      std::string sound;
      for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].data.Size(), c.packets[i % c.packets.size()]);
        EXPECT_EQ(packets[i].sampleRate, 8000u);
        EXPECT_EQ(packets[i].channels, 1);
        EXPECT_EQ(packets[i].bitsPerChannel, 16);
        EXPECT_EQ(packets[i].framesPerPacket, 1u);
        EXPECT_EQ(packets[i].formatFlags, 4u);
        sound += Text(packets[i].data);
      }
      // The sound goes on as the camera sent it; only a last odd byte is left out.
      std::string expected = body.substr(c.skipped);
      // The skipped prefix is removed and the length is rounded down to even: 741 becomes 740, and
      // a 20-byte cgi part becomes empty.
      expected.resize(expected.size() & ~size_t{1});
      EXPECT_EQ(sound, packets.empty() ? "" : expected + expected);
      EXPECT_EQ(GetCameraErrorText(0), "");
      // Exactly one connection: a well-formed stream never makes the client reconnect.
      EXPECT_EQ(server.ConnectionCount(), 1u);
    }
  }
}

// A camera whose reply header ends in bare line feeds, its parts' headers in
// CR LF: the first part, arriving with the header, is read like the others.
TEST_F(NetworkAudioClientTest, HeaderOfBareLineFeedsLeavesTheFirstPartWhole) {
  const std::string body = Ramp(1000);
  LoopbackCameraServer::Script script;
  // The part headers use CR LF even though the reply header uses bare LF; Hold keeps the
  // connection open afterwards.
  m_server.AddScript(script
                         .Send("HTTP/1.0 200 OK\nContent-Type: multipart/x-mixed-replace; boundary=audioboundary\n\n" +
                               AudioPart(body) + AudioPart(body))
                         .Hold());
  SaveCamera(m_server.Url("/video.mjpg"));
  Start(m_server, 1);
  // The script holds its connection open, so it never finishes: poll only
  // until both parts' sound is in (or clearly will not come).
  std::string sound;
  // Packets are collected at every step, because the held connection never reports Finished.
  Pump([&] {
    for (const MediaPacket& packet : TakeQueuedPackets(0)) sound += Text(packet.data);
    return sound.size() >= 2 * body.size();
  });
  Idle();
  for (const MediaPacket& packet : TakeQueuedPackets(0)) sound += Text(packet.data);
  EXPECT_EQ(sound, body + body);
  EXPECT_EQ(GetCameraErrorText(0), "");
  // The connection is still held open and no error was seen, so the client stays valid.
  EXPECT_TRUE(m_client->IsValid());
}

TEST_F(NetworkAudioClientTest, NothingIsQueuedBeforeTheWholePartIsIn) {
  const std::string part = AudioPart(Ramp(740));
  // The offset just past the blank line that ends the part header.
  const size_t headerEnd = part.find("\r\n\r\n") + 4;
  LoopbackCameraServer::Script script;
  // The part header in two reads, the body short of its last byte, then that byte.
  m_server.AddScript(script.Send(kMultipartOk + part.substr(0, 20))
                         .Send(part.substr(20, headerEnd - 20))
                         .Send(part.substr(headerEnd, 739))
                         .Send(part.substr(headerEnd + 739)));
  SaveCamera(m_server.Url("/video.mjpg"));
  Start(m_server, 1);
  for (int i = 0; i < 3000 && !m_server.Finished(0); ++i) {
    m_server.Service();
    // Read after Service, so the emptiness check stops once the final byte has gone out.
    const bool lastSent = m_server.Finished(0);
    // Several Process calls per step let the client consume everything that has arrived so far.
    for (int k = 0; k < 5; ++k) m_client->Process();
    if (!lastSent) {
      ASSERT_TRUE(TakeQueuedPackets(0).empty());
    }
  }
  Idle();
  // The 740-byte part becomes two packets once its last byte is in.
  EXPECT_EQ(TakeQueuedPackets(0).size(), 2u);
}

TEST_F(NetworkAudioClientTest, AsfStreamIsDecodedOverTheConnection) {
  AsfStream asf;
  std::vector<i16> decoded;
  std::string blocks;
  // Four ADPCM blocks, each continuing the sine at sample 505 * b. decoded receives the samples
  // the client's output must equal.
  for (size_t b = 0; b < 4; ++b) blocks += ImaAdpcmBlock(SineSamples(505, 505 * b), 256, 30, &decoded);
  LoopbackCameraServer::Script script;
  // The whole ASF stream goes out in pieces of 333, so object and packet edges fall in the middle
  // of reads.
  m_server.AddScript(
      script.Send(kAsfOk + asf.Header() + asf.DataObjectHeader() + asf.Packet(asf.audioStream, blocks), 333));
  SaveCamera(m_server.Url("/video.cgi"), "admin", "secret");
  Start(m_server, 2);
  Drain();
  EXPECT_EQ(m_server.Request(0), FormatAudioRequest(2, m_server.Url("/video.cgi"), "admin", "secret", false));
  const std::vector<MediaPacket> packets = TakeQueuedPackets(0);
  // One queued packet for each ADPCM block.
  ASSERT_EQ(packets.size(), 4u);
  std::string sound;
  for (const MediaPacket& packet : packets) {
    EXPECT_EQ(packet.formatFlags, 12u);
    sound += Text(packet.data);
  }
  EXPECT_EQ(sound, PcmBytes(decoded));
  EXPECT_EQ(GetCameraErrorText(0), "");
}

TEST_F(NetworkAudioClientTest, RefusedStatusReconnectsFiveSecondsLater) {
  struct Case {
    std::string status, text;
  };
  // A 401 gives a fixed login message and a 404 gives no text. Any other refused status shows its
  // status line as the text.
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized",
       "401 - Webcam Authorization Failure - Please make sure that the Camera Login and Password are correct and "
       "try again."},
      // A camera without this sound answers 404: no text, and it is asked again every 5 s.
      {"HTTP/1.0 404 Not Found", ""},
      {"HTTP/1.1 503 Service Unavailable", "HTTP/1.1 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SetCameraErrorText(0, "");
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    server.AddScript(script.Send(ReplyHeader(c.status) + AudioPart(Ramp(370))).Hold());
    SaveCamera(server.Url("/video.mjpg"));
    Start(server, 1);
    ASSERT_TRUE(Pump([&] { return !m_client->IsValid(); }));
    EXPECT_EQ(GetCameraErrorText(0), c.text);
    EXPECT_TRUE(TakeQueuedPackets(0).empty());
    // At 4 s after the refusal there is still no new connection; by 5 s there is one more. The
    // check runs twice, so the counts reach 2 and then 3.
    for (size_t again = 2; again <= 3; ++again) {
      m_clock.AdvanceMs(4000);
      Idle();
      EXPECT_EQ(server.ConnectionCount(), again - 1);
      m_clock.AdvanceMs(1000);
      EXPECT_TRUE(Pump([&] { return server.ConnectionCount() == again && !m_client->IsValid(); }));
    }
  }
}

TEST_F(NetworkAudioClientTest, StreamWithoutBoundaryOrLengthsClosesForGoodBeforeAnySound) {
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
  };
  // Only a lowercase "boundary=" parameter is found, so "Boundary=b" counts as no boundary.
  const Case cases[] = {
      {"no boundary", ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/x-mixed-replace\r\n"),
       kNoMultipartBoundaryText},
      {"boundary in another case", ReplyHeader("HTTP/1.1 200 OK", "Content-Type: multipart/mixed; Boundary=b\r\n"),
       kNoMultipartBoundaryText},
      {"part without a length", kMultipartOk + "--audioboundary\r\nContent-Type: audio/basic\r\n\r\n" + Ramp(400),
       kNoContentLengthText},
      // The length line lies past the part header's 1023-byte field.
      {"length beyond the header field",
       kMultipartOk + "--audioboundary\r\nX-Pad: " + std::string(1100, 'p') + "\r\nContent-Length: 4\r\n\r\nabcd",
       kNoContentLengthText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCameraErrorText(0, "");
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    server.AddScript(script.Send(c.reply).Hold());
    SaveCamera(server.Url("/video.mjpg"));
    Start(server, 1);
    ASSERT_TRUE(Pump([] { return GetCameraErrorText(0) != ""; }));
    EXPECT_EQ(GetCameraErrorText(0), c.text);
    // These cases close for good: no reconnect, and Process returns -1 through three minutes of
    // fake time.
    EXPECT_FALSE(m_client->IsOpen());
    for (int minute = 0; minute < 3; ++minute) {
      m_clock.AdvanceMs(60000);
      EXPECT_EQ(m_client->Process(), -1);
    }
    Idle();
    EXPECT_EQ(server.ConnectionCount(), 1u);
  }
  // The length text carries its reason line, followed by a blank line.
  EXPECT_NE(std::string(kNoContentLengthText).find("Reason: Cannot find Content-Length.\n\n"), std::string::npos);
}

TEST_F(NetworkAudioClientTest, MissingLengthAfterSoundReconnectsWithoutText) {
  LoopbackCameraServer::Script script;
  // One good 370-byte part, then a part header with no length.
  m_server.AddScript(
      script.Send(kMultipartOk + AudioPart(Ramp(370)) + "--audioboundary\r\nContent-Type: audio/basic\r\n\r\n").Hold());
  SaveCamera(m_server.Url("/video.mjpg"));
  Start(m_server, 1);
  ASSERT_TRUE(Pump([&] { return !m_client->IsValid(); }));
  // The sound that came before the bad part is kept; the bad part itself queues nothing.
  EXPECT_EQ(TakeQueuedPackets(0).size(), 1u);
  // A missing length after some sound is treated as a dropped stream: no text, and a reconnect 5 s
  // later.
  EXPECT_EQ(GetCameraErrorText(0), "");
  m_clock.AdvanceMs(5000);
  EXPECT_TRUE(Pump([&] { return m_server.ConnectionCount() == 2; }));
}

// A camera whose stream brings no sound the client decodes has no sound;
// it is not broken. The client lets the stream go once, quietly: no error
// text, no connection again, however long the camera runs.
TEST_F(NetworkAudioClientTest, AsfStreamWithoutSoundToDecodeEndsOnceWithoutText) {
  for (const AsfStream::Audio audio : {AsfStream::Audio::kNone, AsfStream::Audio::kSpread}) {
    SCOPED_TRACE(audio == AsfStream::Audio::kNone ? "video only" : "spread audio");
    SetCameraErrorText(0, "");
    // The posts made before this case, so the case can be shown to add none.
    const size_t posts = m_posts->Posts().size();
    AsfStream asf;
    asf.audio = audio;
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    // The camera goes on streaming its packets after the header.
    server.AddScript(script.Send(kAsfOk + asf.Header() + asf.DataObjectHeader()).Stream());
    SaveCamera(server.Url("/video.cgi"));
    Start(server, NetworkAudioClient::kKindAsfAdpcm);
    ASSERT_TRUE(Pump([&] {
      // Each step feeds a packet of stream 1 and a packet of the audio stream, until the client
      // closes.
      server.Feed(asf.Packet(1, std::string(200, '\x55')) + asf.Packet(asf.audioStream, std::string(1024, '\x66')));
      return !m_client->IsOpen();
    }));
    for (int second = 0; second < 60; ++second) {
      m_clock.AdvanceMs(1000);
      server.Feed(asf.Packet(1, std::string(200, '\x55')));
      Idle(5);
      EXPECT_FALSE(m_client->IsOpen());
    }
    EXPECT_EQ(server.ConnectionCount(), 1u);
    // The camera side sees no open connection, so the client has closed its socket and not merely
    // stopped reading.
    EXPECT_EQ(server.OpenConnectionCount(), 0u);  // closed on the client's side too
    EXPECT_EQ(GetCameraErrorText(0), "");
    EXPECT_EQ(m_posts->Posts().size(), posts);
    EXPECT_TRUE(TakeQueuedPackets(0).empty());
  }
}

TEST_F(NetworkAudioClientTest, UnusableStreamsShowTheNoAudioTextAndReconnect) {
  AsfStream tooSmall;
  // A packet size of 100 and a block alignment of 3 each leave no sound the client can read.
  tooSmall.packetSize = 100;
  AsfStream narrowBlocks;
  narrowBlocks.blockAlign = 3;
  struct Case {
    const char* name;
    u32 kind;
    std::string reply;
    bool close;
  };
  // Each case runs through the whole script and then expects the no-audio text and a reconnect 5 s
  // later. A close right after the header counts as unusable here.
  const Case cases[] = {
      {"part longer than the cap", 1,
       kMultipartOk + "--audioboundary\r\nContent-Length: " + std::to_string(NetworkAudioClient::kMaxPartBytes + 1) +
           "\r\n\r\n",
       false},
      {"no part header end within the cap", 1, kMultipartOk + std::string(NetworkAudioClient::kMaxPartBytes + 2, 'x'),
       false},
      {"ASF stream that carries no readable audio", 2, kAsfOk + tooSmall.Header() + tooSmall.DataObjectHeader(),
       false},
      {"ASF audio stream whose blocks are too short to hold any sound", 2,
       kAsfOk + narrowBlocks.Header() + narrowBlocks.DataObjectHeader(), false},
      {"header without end", 1, "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h'), false},
      {"camera closes after the header", 1, kMultipartOk, true},
      {"silent camera", 2, kAsfOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCameraErrorText(0, "");
    LoopbackCameraServer server;
    LoopbackCameraServer::Script script;
    script.Send(c.reply);
    if (c.close) script.Close();
    server.AddScript(script);
    SaveCamera(server.Url(c.kind == 2 ? "/video.cgi" : "/video.mjpg"));
    Start(server, c.kind);
    Pump([&] { return server.Finished(0); });
    Idle();
    // The silent camera sends only its reply header. It stays valid through 10 s of fake time and
    // gives up 1 ms later.
    if (std::string(c.name) == "silent camera") {
      m_clock.AdvanceMs(10000);
      Idle();
      EXPECT_TRUE(m_client->IsValid());
      m_clock.AdvanceMs(1);
    }
    ASSERT_TRUE(Pump([] { return GetCameraErrorText(0) != ""; }));
    EXPECT_EQ(GetCameraErrorText(0), kNoAudioDataText);
    EXPECT_FALSE(m_client->IsValid());
    m_clock.AdvanceMs(5000);
    EXPECT_TRUE(Pump([&] { return server.ConnectionCount() == 2; }));
  }
}

TEST_F(NetworkAudioClientTest, ChunkedReplyIsAskedForAgainAsHttp10AndTheParserStartsAfresh) {
  AsfStream asf;
  std::string blocks;
  for (size_t b = 0; b < 4; ++b) blocks += ImaAdpcmBlock(SineSamples(505, 505 * b), 256, 30, nullptr);
  const std::string stream = asf.Header() + asf.DataObjectHeader() + asf.Packet(asf.audioStream, blocks);
  LoopbackCameraServer::Script chunked;
  // The first answer gets as far as the data before it is seen to be chunked.
  chunked.Send(ReplyHeader("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n")).Hold();
  LoopbackCameraServer::Script plain;
  plain.Send(kAsfOk + stream).Hold();
  m_server.AddScript(chunked);
  m_server.AddScript(plain);
  SaveCamera(m_server.Url("/video.cgi"));
  Start(m_server, 2);
  // Packets come only from the second connection, so the chunked reply itself queued nothing.
  ASSERT_TRUE(Pump([] { return !TakeQueuedPackets(0).empty(); }));
  ASSERT_EQ(m_server.ConnectionCount(), 2u);
  EXPECT_NE(m_server.Request(0).find(" HTTP/1.1\r\n"), std::string::npos);
  // The request after the chunked reply is made over HTTP/1.0.
  EXPECT_NE(m_server.Request(1).find(" HTTP/1.0\r\n"), std::string::npos);
  EXPECT_EQ(GetCameraErrorText(0), "");

  // A later connection is a new stream: its header is read again.
  m_clock.AdvanceMs(10001);
  ASSERT_TRUE(Pump([] { return GetCameraErrorText(0) == kNoAudioDataText; }));
  // A third connection gets the same stream again; it can only yield packets if the ASF header is
  // parsed afresh.
  m_server.AddScript(plain);
  TakeQueuedPackets(0);
  m_clock.AdvanceMs(5000);
  EXPECT_TRUE(Pump([] { return TakeQueuedPackets(0).size() > 0; }));
  // HTTP/1.0 is kept for later connections too.
  EXPECT_NE(m_server.Request(2).find(" HTTP/1.0\r\n"), std::string::npos);
}

}  // namespace
