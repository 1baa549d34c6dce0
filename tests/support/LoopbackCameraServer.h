// A network camera on 127.0.0.1 for tests: it accepts the client's
// connections, records each raw request and answers with a scripted reply
// (status and headers, a multipart stream, bytes in slices down to one byte,
// stalls and closes, or a live stream fed as the test goes). It is driven by
// Service() from the test's own loop, so the interleaving with the client is
// the same on every run; a test whose client runs in another process drives
// it from a thread of its own, with Wait() between the calls.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "foundation/Types.h"

class LoopbackCameraServer {
 public:
  // What one connection is answered with, step after step. A script starts
  // once the connection's request header has arrived in full.
  class Script {
   public:
    // Sends bytes, slice bytes per Service() call (0: all in one go).
    Script& Send(std::string bytes, size_t slice = 0);
    // Sends nothing more until the client closes its side (a stalled camera).
    Script& Hold();
    // Closes the connection.
    Script& Close();
    // Resets the connection (the client reads ECONNRESET, not an end of stream).
    Script& Reset();
    // Sends one filler byte per Service() call, at most count in all, then
    // holds. It keeps a client reading after the pictures, without
    // changing them.
    Script& Drip(size_t count, char filler = '\n');
    // From here on sends whatever Feed() gives the connection, for as long
    // as it stays open: a camera streaming live. Never finishes.
    Script& Stream();

   private:
    friend class LoopbackCameraServer;
    enum class Kind { kSend, kHold, kClose, kReset, kDrip, kStream };
    struct Step {
      Kind kind;
      std::string bytes;
      size_t slice;
    };
    std::vector<Step> m_steps;
  };

  LoopbackCameraServer();
  ~LoopbackCameraServer();
  LoopbackCameraServer(const LoopbackCameraServer&) = delete;
  LoopbackCameraServer& operator=(const LoopbackCameraServer&) = delete;

  u16 Port() const { return m_port; }
  sockaddr_in Address() const;
  // "http://127.0.0.1:PORT" followed by path.
  std::string Url(const std::string& path) const;

  // Connection k (from 0) runs script k; later connections run the last one.
  // With no script at all a connection is held open and never answered.
  void AddScript(Script script);

  // Accepts waiting connections, reads requests and moves every connection
  // one step on. Returns whether anything happened.
  bool Service();
  // Waits at most timeout_ms for a connection to come, for bytes from a
  // client or for room to send what is due. Returns whether one is ready.
  bool Wait(int timeout_ms) const;

  // Queues bytes on every open connection that has reached a Stream step;
  // they leave with the next Service() calls. A connection that still holds
  // more than kMaxFeedBacklog unsent bytes skips them whole, as a camera
  // drops pictures that a slow client cannot take. Returns how many
  // connections took them.
  static constexpr size_t kMaxFeedBacklog = size_t{1} << 20;
  size_t Feed(const std::string& bytes);

  // Connections accepted so far.
  size_t ConnectionCount() const { return m_connections.size(); }
  // How many of them are still open on the server's side.
  size_t OpenConnectionCount() const;
  // The request bytes received on connection k, as they came.
  std::string Request(size_t k) const;
  // Whether connection k has run every step of its script.
  bool Finished(size_t k) const;

 private:
  struct Connection {
    int fd = -1;
    std::string request;
    bool requestComplete = false;
    size_t script = 0;
    size_t step = 0;
    size_t sent = 0;  // bytes of the current step already sent
    std::string fed;  // fed bytes not yet sent, at a Stream step
  };
  // The step connection is at, or null when its script is done or none runs.
  const Script::Step* CurrentStep(const Connection& connection) const;
  bool Advance(Connection& connection);
  void CloseConnection(Connection& connection);

  int m_listener = -1;
  u16 m_port = 0;
  std::vector<Script> m_scripts;
  std::vector<Connection> m_connections;
};

// A port on 127.0.0.1 that refuses every connect: bound, never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  sockaddr_in Address() const;
  std::string Url(const std::string& path) const;

 private:
  int m_fd = -1;
  u16 m_port = 0;
};

// A port on 127.0.0.1 whose connects never complete: its listen queue is
// full and never accepted from, so further connection requests go unanswered.
class HangingPort {
 public:
  HangingPort();
  ~HangingPort();
  HangingPort(const HangingPort&) = delete;
  HangingPort& operator=(const HangingPort&) = delete;
  sockaddr_in Address() const;
  std::string Url(const std::string& path) const;

 private:
  int m_listener = -1;
  int m_filler = -1;
  u16 m_port = 0;
};

// A port on 127.0.0.1 whose camera resets every connection as soon as it
// has taken it, before the client can write a byte, as a camera does that
// restarts or turns clients away.
class ResettingPort {
 public:
  ResettingPort();
  ~ResettingPort();
  ResettingPort(const ResettingPort&) = delete;
  ResettingPort& operator=(const ResettingPort&) = delete;
  sockaddr_in Address() const;
  // Takes and resets the waiting connections; returns whether there were any.
  bool Service();
  // Connections reset so far.
  size_t ConnectionCount() const { return m_count; }

 private:
  int m_listener = -1;
  u16 m_port = 0;
  size_t m_count = 0;
};

// The bytes of one part of a multipart MJPEG stream: boundary line, part
// headers with Content-Length, the picture and the closing line break.
std::string MultipartPart(const std::string& jpeg, const std::string& boundary = "myboundary");
// A reply header: status line, headers (each ending in "\r\n") and the blank line.
std::string ReplyHeader(const std::string& status, const std::string& headers = "");
// A small, structurally valid JPEG byte string whose bytes depend on seed:
// start marker, a quantisation table segment, a scan and the end marker.
std::string SyntheticJpeg(u32 seed, size_t bodyBytes = 200);
// The same with a whole second JPEG, a thumbnail, inside an APP1 segment
// ahead of the picture's own data, as cameras embed EXIF thumbnails.
std::string SyntheticJpegWithThumbnail(u32 seed, size_t bodyBytes = 200);

// Sound as cameras serve it.

// One part of a multipart sound stream: boundary line, part headers with the
// body's length under lengthName, the body and the closing line break.
std::string AudioPart(const std::string& body, const std::string& boundary = "audioboundary",
                      const std::string& lengthName = "Content-Length");

// 16-bit little-endian mono samples as bytes.
std::string PcmBytes(const std::vector<i16>& samples);
// count samples of a sine tone at 8000 Hz, starting at sample first.
std::vector<i16> SineSamples(size_t count, size_t first = 0, double hertz = 440.0, double amplitude = 12000.0);

// An IMA ADPCM encoder written from the published algorithm (mono, the
// Microsoft block layout: predictor, step index, a spare byte, then two
// samples a byte, low nibble first). Encodes the first 2 x blockAlign - 7
// samples into one block of blockAlign bytes, starting at step index
// startIndex, and appends to decoded the samples a decoder must give back.
std::string ImaAdpcmBlock(const std::vector<i16>& samples, u16 blockAlign, u8 startIndex,
                          std::vector<i16>* decoded);

// The pieces of an ASF stream whose audio is IMA ADPCM, laid out as the ASF
// definition lays them out: GUIDs in their stored byte order, little-endian
// fields.
struct AsfStream {
  u32 packetSize = 1200;
  u16 blockAlign = 256;
  u8 audioStream = 2;
  // A video stream is announced too (stream 1), as cameras do.
  bool withVideoStream = true;
  // How the audio stream is announced: without error correction, spread
  // for error correction (ASF's audio spread), or not at all.
  enum class Audio { kPlain, kSpread, kNone };
  Audio audio = Audio::kPlain;

  // The Header Object: File Properties, the Stream Properties Objects of
  // the video and audio streams, a Header Extension Object and an unknown
  // object.
  std::string Header() const;
  // The Data Object's 50-byte header; dataSize is its size field.
  std::string DataObjectHeader(u64 dataSize = 0) const;
  // One data packet of stream `stream` carrying the blocks after the 31-byte
  // packet header, padded with zeros to packetSize.
  std::string Packet(u8 stream, const std::string& blocks) const;
};
