// One pan/tilt step of a network camera: the client connects to the
// camera's host and port, sends one request in the syntax of the camera's URL
// family and is done as soon as a whole response header has come back,
// whatever its status, or as soon as the camera closes or resets the
// connection after the whole request went out (some cameras carry the step
// out and hang up without a reply). Any other failure is retried 5 seconds
// later with the same command, on a timer checked by Process, so the
// connection thread never waits; after kMaxRetries retries the command is
// dropped, so that a camera that never answers cannot hold back every later
// command. The camera connection manager makes one client per queued
// command and deletes it once IsOpen turns false.
//
// Calling order: constructor, CreateSocket(0, command), Connect(camera
// address), Process() on every pass while IsOpen(), destructor.
#pragma once

#include <string>

#include "engine/CameraHttpClient.h"

// Shown when a camera connected but sent no whole response for 10 s.
extern const char* const kPtzNoResponseText;

class PtzClient final : public CameraHttpClient {
 public:
  static constexpr u32 kUp = 1;
  static constexpr u32 kDown = 2;
  static constexpr u32 kLeft = 3;
  static constexpr u32 kRight = 4;
  // Failed tries of one command that are tried again; the next failure
  // drops it.
  static constexpr int kMaxRetries = 3;

  explicit PtzClient(u32 camera);
  ~PtzClient() override;

  // Stores the command, then makes the socket as CameraHttpClient does:
  // 0, or -1 when no socket could be made (Connect then fails and the
  // command is retried 5 s later).
  i32 CreateSocket(u16 localPort, u32 command);

  // The command is under way: a connection is open or a retry is waiting.
  // False once it is done or dropped.
  bool IsOpen() const { return IsValid() || IsReconnectPending(); }

  // One poll step. 1 when it just started a retry, 0 while a retry waits,
  // -1 when there is no socket, otherwise the readiness count of the 1 ms wait.
  i32 Process();

  u32 GetCommand() const { return m_command; }
  // Retries started so far for this command.
  int GetRetries() const { return m_retries; }

 private:
  std::string BuildRequest() override;
  bool OnData() override;
  void OnNoData() override;
  void OnConnectionLost(int error) override;
  // Once the last retry has failed too, the retry it left waiting is called
  // off and the command dropped.
  void DropWhenOutOfRetries();

  u32 m_command = 0;
  int m_retries = 0;
};

// The request for one step: the request line in the syntax of the family of
// cameraUrl (video.cgi, video.mjpg, nphmotionjpeg, tested in this order, and
// the admin CGI for any other URL) over HTTP/1.1, the shared header lines,
// "Content-Length: 0" and the empty line. A command outside 1 to 4 adds no
// direction.
std::string FormatPanTiltRequest(u32 command, const std::string& cameraUrl, const std::string& login,
                                 const std::string& password);

// Whether a camera with this "MJPEGURL" takes pan/tilt commands: its URL
// belongs to one of the four families.
bool HasPanTilt(const std::string& cameraUrl);
