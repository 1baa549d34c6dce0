/*
 * A non-blocking TCP client for one network camera's HTTP stream, driven by repeated PollSocket
 * calls. CreateSocket and Connect start a connection, and PollSocket waits at most 1 ms before
 * handing the event to OnConnect or OnReceive; it also enforces the connect and silence timeouts.
 * OnConnect sends the text from BuildRequest, and OnReceive appends what arrives to
 * m_receiveBuffer and calls OnData, which can use TakeReplyHeader to check the reply's status.
 * Failures set the camera's error text and close the socket, and ReconnectWhenDue reconnects once
 * kReconnectDelaySeconds have passed. m_generation counts closed sockets, so a read loop can tell
 * that a handler replaced its socket.
 */
#include "engine/CameraHttpClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/CameraHttp.h"
#include "foundation/ThreadData.h"
#include "foundation/Utilities.h"
#include "platform/Clock.h"

const char* const kCameraConnectFailedText =
    "Your network IP camera could not be connected to. Please make sure that the Camera URL contains the "
    "correct network address for your camera.";
const char* const kWebcamAuthorizationFailureText =
    "401 - Webcam Authorization Failure - Please make sure that the Camera Login and Password are correct and "
    "try again.";
const char* const kWebcamUrlNotFoundText =
    "404 - Webcam URL Not Found - Please click the \"?\" button to verify your camera's Camera URL.";

CameraHttpClient::CameraHttpClient(u32 camera)
    : m_camera(camera), m_readBlock(std::make_unique<u8[]>(kReadBlockBytes)) {}

CameraHttpClient::~CameraHttpClient() {
  Log("Close()", 0);
  Close();
}

// Closes any open socket first. Port 0, as ReconnectNow passes, lets the system pick the local
// port. Returns 0 on success and -1 on failure, with nothing left open on failure.
i32 CameraHttpClient::CreateSocket(u16 localPort) {
  if (m_socketFd != -1) Close();
  // Linux has no no-SIGPIPE socket option: every send passes MSG_NOSIGNAL.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log("Error creating socket", 0);
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(localPort);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    Log("Error binding socket", 0);
    close(fd);
    return -1;
  }
  m_socketFd = fd;
  return 0;
}

// The address is kept even on failure, so that ReconnectNow can retry it. A non-blocking connect
// normally returns -1 with EINPROGRESS, and its outcome arrives later through PollSocket.
i32 CameraHttpClient::Connect(const Address& address) {
  m_connecting = true;
  m_connectStarted = Now();
  m_cameraAddress = address;
  if (m_socketFd == -1) {
    m_connecting = false;
    OnConnect(-1);
    return -1;
  }
  const sockaddr_in target = address.GetSockAddr();
  const int result = connect(m_socketFd, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
  // EINTR counts as still in progress, like EINPROGRESS.
  if (result != 0 && errno != EINPROGRESS && errno != EINTR) {
    m_connecting = false;
    OnConnect(-1);
  }
  return result;
}

void CameraHttpClient::Close() {
  if (m_socketFd != -1) {
    close(m_socketFd);
    // The bump makes an OnReceive loop stop using a descriptor that a handler closed underneath
    // it.
    ++m_generation;
  }
  m_socketFd = -1;
  m_connecting = false;
  m_requestWritten = false;
  // Clearing the buffer keeps bytes of the old connection from being parsed as the new one's
  // reply.
  m_receiveBuffer.Clear();
}

bool CameraHttpClient::ConnectSucceeded() const {
  // Writability only says that the connect finished; its outcome is the
  // socket's pending error.
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(m_socketFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

i32 CameraHttpClient::PollSocket() {
  if (m_socketFd == -1) return -1;
  pollfd wait{};
  wait.fd = m_socketFd;
  wait.events = static_cast<short>(POLLIN | (m_connecting ? POLLOUT : 0));
  int ready = poll(&wait, 1, 1);
  if (ready < 0) ready = 0;  // interrupted: nothing this step
  if (ready > 0) {
    // While connecting, writability or an error ends the connect; incoming data is read only after
    // that.
    if (m_connecting && (wait.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      m_connecting = false;
      OnConnect(ConnectSucceeded() ? 0 : -1);
    } else if ((wait.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      OnReceive();
    } else {
      Log("OnError", 0);
    }
  }
  // A handler may have closed the socket, so the timeouts are checked only if it is still open.
  if (m_socketFd != -1) {
    const timeval now = Now();
    if (m_connecting) {
      if (ElapsedMs(now, m_connectStarted) >= kConnectTimeoutMs) {
        m_connecting = false;
        OnConnect(-1);
      }
    } else if (ElapsedMs(now, m_lastReceived) >= kSilenceTimeoutMs) {
      OnNoData();
    }
  }
  return ready;
}

i32 CameraHttpClient::ReconnectWhenDue() {
  // Only whole seconds are compared. A zero m_reconnectAt is always due.
  if (Now().tv_sec < m_reconnectAt.tv_sec) return 0;
  m_reconnectAt = timeval{};
  Log("Re-Connecting ...", 0);
  ReconnectNow();
  return 1;
}

void CameraHttpClient::ReconnectNow() {
  Close();
  if (CreateSocket(0) != 0) {
    ScheduleReconnect();
    return;
  }
  Connect(m_cameraAddress);
}

void CameraHttpClient::ScheduleReconnect() {
  Close();
  m_reconnectAt = Now();
  m_reconnectAt.tv_sec += kReconnectDelaySeconds;
}

void CameraHttpClient::OnConnect(i32 result) {
  if (result != 0) {
    Fail(kCameraConnectFailedText);
    return;
  }
  m_lastReceived = Now();
  m_headerParsed = false;
  // False after a partial send or a send error, so m_requestWritten means the whole request went
  // out.
  m_requestWritten = SendRequest(BuildRequest());
}

void CameraHttpClient::OnReceive() {
  const u64 generation = m_generation;
  // Reads are capped per step. Data left unread keeps the socket readable, so the next poll picks
  // it up.
  for (int reads = 0; reads < kMaxReadsPerStep; ++reads) {
    const ssize_t n = recv(m_socketFd, m_readBlock.get(), kReadBlockBytes, 0);
    if (n > 0) {
      m_lastReceived = Now();
      m_receiveBuffer.Append(m_readBlock.get(), static_cast<u32>(n));
      // Stops when OnData refuses more, or when it closed or reopened the socket, since m_socketFd
      // may then be a different connection.
      if (!OnData() || m_generation != generation) return;
      continue;
    }
    if (n == 0) {
      // The camera closed its side: the connection can deliver nothing more.
      OnConnectionLost(0);
      return;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (error == EINTR) continue;
    char text[64];
    std::snprintf(text, sizeof(text), "OnReceive Error %u", static_cast<unsigned>(error));
    Log(text, 0);
    OnConnectionLost(error);
    return;
  }
}

void CameraHttpClient::OnConnectionLost(int error) {
  // 0 means the camera closed the connection in an orderly way, which is handled like silence.
  if (error == 0) {
    OnNoData();
  } else if (m_connecting) {
    m_connecting = false;
    OnConnect(-1);
  } else {
    ScheduleReconnect();
  }
}

// kWaiting until the header is complete. kEnded when the connection was closed or restarted. kBody
// with the header removed and any body bytes left in m_receiveBuffer.
CameraHttpClient::ReplyHeader CameraHttpClient::TakeReplyHeader(std::string& header, const char* notFoundText) {
  switch (TakeResponseHeader(m_receiveBuffer, header)) {
    case HeaderScan::kIncomplete:
      return ReplyHeader::kWaiting;
    case HeaderScan::kTooLong:
      OnNoData();
      return ReplyHeader::kEnded;
    case HeaderScan::kComplete:
      break;
  }
  m_headerParsed = true;
  const std::string status = GetStatusLine(header);
  // "200" anywhere in the status line counts as success, as in "HTTP/1.1 200 OK". A 404 with a
  // null notFoundText keeps the previous error text.
  if (status.find("200") == std::string::npos) {
    if (status.find("401") != std::string::npos) {
      SetErrorText(kWebcamAuthorizationFailureText);
    } else if (status.find("404") != std::string::npos) {
      if (notFoundText != nullptr) SetErrorText(notFoundText);
    } else {
      // The status line is the camera's own text: shown, never obeyed (the
      // error text is made printable where it is stored).
      SetErrorText(status);
    }
    ScheduleReconnect();
    return ReplyHeader::kEnded;
  }
  if (!m_useHttp10 && header.find("Transfer-Encoding: chunked") != std::string::npos) {
    // Cameras that chunk an HTTP/1.1 reply send the plain stream to HTTP/1.0.
    Log("MJPEG Camera is chunked, reconnecting", 0);
    // Nothing here clears m_useHttp10, so this switch happens at most once per client.
    m_useHttp10 = true;
    ReconnectNow();
    return ReplyHeader::kEnded;
  }
  return ReplyHeader::kBody;
}

bool CameraHttpClient::SendRequest(const std::string& request) {
  const ssize_t sent = send(m_socketFd, request.data(), request.size(), MSG_NOSIGNAL);
  // EAGAIN is not reported as a failure, but the request still counts as unsent.
  if (sent < 1) {
    const int error = errno;
    Log("error sending", 0);
    if (sent == -1 && error != EAGAIN && error != EWOULDBLOCK) {
      char text[64];
      std::snprintf(text, sizeof(text), "Socket Error Sending Request : %d", error);
      Fail(text);
    }
    return false;
  }
  // A partial send returns false, and nothing here sends the rest.
  return static_cast<size_t>(sent) == request.size();
}

void CameraHttpClient::SetErrorText(const std::string& text) {
  SetCameraErrorText(m_camera, text, CameraErrorSource::kNetworkCamera);
}

// Records the error text first, then closes the socket and sets a reconnect time
// kReconnectDelaySeconds away.
void CameraHttpClient::Fail(const std::string& text) {
  SetErrorText(text);
  ScheduleReconnect();
}
