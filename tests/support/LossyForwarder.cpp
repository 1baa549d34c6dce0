/*
 * Relays UDP datagrams between the camera and a viewer through two loopback sockets, one facing
 * each side, applying the LossProfile with the seeded generator. Pump runs Move for the
 * camera-to-viewer Direction and then for the viewer-to-camera one. Each Move drains its read
 * socket and passes every datagram through the drop and duplicate choices, and then through Emit
 * for truncation and holding back. Datagrams held by the previous Pump leave after the new ones.
 * Random draws happen in a fixed order per datagram, so the same seed and traffic give the same
 * outcome.
 */
#include "tests/support/LossyForwarder.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int OpenLoopback(sockaddr_in* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(*bound);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(bound), &size) != 0) {
    close(fd);
    return -1;
  }
  // Room for a whole window of chunks in flight in each direction.
  const int buffer = 4 << 20;
  // The result of setsockopt is ignored, and the kernel may grant less than asked.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  return fd;
}

}  // namespace

LossyForwarder::~LossyForwarder() {
  if (m_camera_side >= 0) close(m_camera_side);
  if (m_viewer_side >= 0) close(m_viewer_side);
}

bool LossyForwarder::Open(const sockaddr_in& camera, const sockaddr_in& viewer) {
  m_camera_side = OpenLoopback(&m_camera_side_address);
  m_viewer_side = OpenLoopback(&m_viewer_side_address);
  if (m_camera_side < 0 || m_viewer_side < 0) return false;
  m_to_viewer = Direction{m_camera_side, m_viewer_side, viewer, {}};
  m_to_camera = Direction{m_viewer_side, m_camera_side, camera, {}};
  return true;
}

void LossyForwarder::Emit(Direction* direction, std::vector<uint8_t> bytes, std::vector<Held>* later) {
  // Chance is drawn before the emptiness test, so every datagram consumes the same draws. The kept
  // length comes from Uniform over the datagram's size.
  if (Chance(m_profile.truncate_percent) && !bytes.empty()) {
    bytes.resize(m_random.Uniform(static_cast<uint32_t>(bytes.size())));
    ++counters.truncated;
  }
  // Held datagrams go to the list the caller passes, which is direction->held, so they leave
  // during the next Move.
  if (Chance(m_profile.reorder_percent)) {
    later->push_back(Held{std::move(bytes)});
    ++counters.reordered;
    return;
  }
  sendto(direction->send_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&direction->to),
         sizeof(direction->to));
  ++counters.forwarded;
}

int LossyForwarder::Move(Direction* direction) {
  // The held list is taken out before reading, so anything held during this call waits until the
  // next call.
  std::vector<Held> earlier = std::move(direction->held);
  direction->held.clear();
  int read = 0;
  uint8_t buffer[2048];
  // One call reads at most 100000 datagrams. Any recv error, including would-block, ends the loop.
  for (int i = 0; i < 100000; ++i) {
    const ssize_t got = recv(direction->read_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0) break;
    ++read;
    if (Chance(m_profile.drop_percent)) {
      ++counters.dropped;
      continue;
    }
    std::vector<uint8_t> bytes(buffer, buffer + got);
    // The duplicate goes through Emit on its own, so it can be truncated or held apart from the
    // original.
    if (Chance(m_profile.duplicate_percent)) {
      ++counters.duplicated;
      Emit(direction, bytes, &direction->held);
    }
    Emit(direction, std::move(bytes), &direction->held);
  }
  // What was held back by an earlier call leaves now, behind newer datagrams.
  for (Held& held : earlier) {
    sendto(direction->send_fd, held.bytes.data(), held.bytes.size(), 0,
           reinterpret_cast<const sockaddr*>(&direction->to), sizeof(direction->to));
    ++counters.forwarded;
  }
  return read;
}

int LossyForwarder::Pump() { return Move(&m_to_viewer) + Move(&m_to_camera); }
