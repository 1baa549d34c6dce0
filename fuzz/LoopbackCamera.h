// The camera's side of the camera-client fuzz targets: a listening socket on
// loopback for the client under test to connect to, and the delivery of one
// fuzz input to it as the camera's reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSources.h"

class LoopbackCamera {
 public:
  // Aborts when no listening socket can be had on loopback.
  LoopbackCamera() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    m_address.sin_family = AF_INET;
    m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(m_address);
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)) != 0 ||
        listen(m_listener, 64) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&m_address), &length) != 0) {
      std::abort();
    }
  }

  // Connects the client and plays reply to it as the camera: the request is
  // read and passed over, and the reply goes out in slices of slice bytes
  // (0: all at once), the client stepping between them. Then, for each entry
  // of silence_ms, the clock moves on that far and the client steps, so the
  // silence time-outs and reconnects run; last the camera closes.
  template <typename Client>
  void PlayReply(Client& client, StepClock& clock, const uint8_t* reply, size_t replySize, size_t slice,
                 const std::vector<long>& silence_ms) {
    if (client.CreateSocket(0) != 0) std::abort();
    client.Connect(m_address);
    int camera = -1;
    size_t sent = 0;
    // Bounded: every pass either sends a slice or the loop runs out.
    for (int pass = 0; pass < 20000; ++pass) {
      if (camera < 0) {
        camera = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Each slice goes out as it is written, not held back for an ACK.
        const int one = 1;
        if (camera >= 0) setsockopt(camera, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      }
      if (camera >= 0) {
        char request[2048];
        while (recv(camera, request, sizeof(request), 0) > 0) {
        }
        if (sent < replySize) {
          const size_t n = slice == 0 ? replySize - sent : std::min(slice, replySize - sent);
          const ssize_t done = send(camera, reply + sent, n, MSG_NOSIGNAL);
          if (done > 0) sent += static_cast<size_t>(done);
          if (done < 0 && errno != EAGAIN) sent = replySize;
        }
      }
      client.Process();
      if (sent >= replySize && pass > 1) break;
    }
    for (const long ms : silence_ms) {
      clock.AdvanceMs(ms);
      client.Process();
    }
    if (camera >= 0) close(camera);
    client.Process();
  }

  // Takes every connection waiting on the listener and closes it.
  void DropWaiting() {
    for (int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0;
         fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) {
      close(fd);
    }
  }

 private:
  int m_listener = -1;
  sockaddr_in m_address{};
};
