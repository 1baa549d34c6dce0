// The non-blocking HTTP connection to a network camera on which the video,
// audio and pan/tilt clients are built: socket set-up, the connect and its
// check, the 1 ms wait, reads into the receive buffer, the request send, the
// connect and silence time-outs and the reconnect timer. Everything runs on
// the camera's connection thread; every time-out reads the process clock.
#pragma once

#include <sys/time.h>

#include <memory>
#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"
#include "net/Address.h"

// Camera error texts that every client shows in the same situations.
extern const char* const kCameraConnectFailedText;
extern const char* const kWebcamAuthorizationFailureText;
extern const char* const kWebcamUrlNotFoundText;

class CameraHttpClient {
 public:
  // More than this many milliseconds connecting, or connected without a byte
  // received, and the client gives up on the connection.
  static constexpr i32 kConnectTimeoutMs = 10001;
  static constexpr i32 kSilenceTimeoutMs = 10001;
  // A failed connection is tried again this many seconds later.
  static constexpr long kReconnectDelaySeconds = 5;
  // Bytes taken by one read, and reads taken in one poll step at most, so
  // that a fast camera cannot keep the connection thread from its viewers.
  static constexpr u32 kReadBlockBytes = 65536;
  static constexpr int kMaxReadsPerStep = 32;

  explicit CameraHttpClient(u32 camera);
  // Logs "Close()", closes the socket and empties the buffer.
  virtual ~CameraHttpClient();
  CameraHttpClient(const CameraHttpClient&) = delete;
  CameraHttpClient& operator=(const CameraHttpClient&) = delete;

  // A non-blocking IPv4 stream socket bound to any local address and the
  // given port (0: any). 0, or -1 after logging "Error creating socket" or
  // "Error binding socket". A socket already open is closed first.
  i32 CreateSocket(u16 localPort);
  // Stores the camera's address for every later reconnect and starts the
  // non-blocking connect; returns the connect call's result (an in-progress
  // result is normal). A connect that cannot even start (no socket, or an
  // immediate error) counts as a failed connect: error text and reconnect.
  i32 Connect(const Address& address);
  bool IsValid() const { return m_socketFd != -1; }
  bool IsOpen() const { return IsValid(); }
  // Closes the socket and empties the receive buffer.
  void Close();

  u32 GetCamera() const { return m_camera; }

 protected:
  // The wait and what follows it, for one poll step: at most 1 ms for the
  // socket to become readable (or writable while connecting), then the
  // connect's outcome or OnReceive, then the connect and silence time-outs.
  // Returns -1 with no socket, else the readiness count of the wait.
  i32 PollSocket();

  bool IsReconnectPending() const { return m_reconnectAt.tv_sec != 0; }
  // While a reconnect is pending: 1 when it was due and has been started
  // (log "Re-Connecting ..."), 0 while it is not due yet.
  i32 ReconnectWhenDue();
  // Closes and connects again to the camera's address at once. When no
  // socket can be made, a reconnect is scheduled instead, so the client
  // tries again later rather than giving up.
  void ReconnectNow();
  // Closes, and reconnects kReconnectDelaySeconds from now. The comparison
  // is made on whole seconds, so the reconnect comes 4 to 5 seconds later.
  void ScheduleReconnect();

  // The connect finished: 0 connected, anything else failed or timed out.
  // Failure sets kCameraConnectFailedText and schedules a reconnect; success
  // stamps the time, starts a new response header and sends BuildRequest().
  virtual void OnConnect(i32 result);
  // Reads until nothing more is waiting (at most kMaxReadsPerStep reads),
  // handing each arrival to OnData. A camera that closed or reset its side
  // is seen here at once and handed to OnConnectionLost.
  virtual void OnReceive();
  // The camera ended the connection: error 0 when it closed its side, else
  // the read's error (a reset shows up as ECONNRESET). By default a close
  // is handled as OnNoData, and an error fails a connect under way or
  // otherwise reconnects in 5 s.
  virtual void OnConnectionLost(int error);

  // The client's request text, made afresh for every connection.
  virtual std::string BuildRequest() = 0;
  // New bytes were appended to m_receiveBuffer. Returns whether to read on.
  virtual bool OnData() = 0;
  // The camera stopped delivering: more than 10 s of silence, a closed
  // connection or a response header beyond its bound. Sets the client's
  // error text and reconnects.
  virtual void OnNoData() = 0;

  // What became of the reply header at the front of the receive buffer.
  enum class ReplyHeader {
    kWaiting,  // not whole yet: read on
    kBody,     // status 200: the body follows in m_receiveBuffer
    kEnded,    // this connection is over (error text and reconnect, or the
               // HTTP/1.0 retry of a chunked reply)
  };
  // Takes the reply header of a client that reads a body after it. A
  // header beyond its bound is handled as OnNoData; a status without "200"
  // shows the 401 text, notFoundText for a 404 (none when null) or the
  // status line itself, and reconnects in 5 s. A chunked 200 reply the
  // first time is asked for again at once over HTTP/1.0.
  ReplyHeader TakeReplyHeader(std::string& header, const char* notFoundText);

  // Sends the request in one call. A send error other than EAGAIN sets the
  // error text and schedules a reconnect; a short or empty send is left to
  // the silence time-out. Returns whether the send went out whole.
  bool SendRequest(const std::string& request);
  // The camera's error text, shown to the user.
  void SetErrorText(const std::string& text);
  // Shows text as the camera's error and reconnects in 5 s.
  void Fail(const std::string& text);

  const u32 m_camera;
  i32 m_socketFd = -1;
  bool m_connecting = false;
  timeval m_connectStarted{};
  timeval m_lastReceived{};
  timeval m_reconnectAt{};  // seconds 0: no reconnect pending
  Address m_cameraAddress;
  bool m_headerParsed = false;
  // The whole request of the current connection has gone out.
  bool m_requestWritten = false;
  // Requests go out as HTTP/1.0 once the camera answered with a chunked
  // body; never cleared.
  bool m_useHttp10 = false;
  ByteBuffer m_receiveBuffer;
  // Grows with every socket closed, so a read loop can tell that the
  // connection it was reading from has been replaced under it.
  u64 m_generation = 0;

 private:
  bool ConnectSucceeded() const;
  std::unique_ptr<u8[]> m_readBlock;
};
