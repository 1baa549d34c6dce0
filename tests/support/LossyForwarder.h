// LossyForwarder: a UDP relay between the camera and a viewer on 127.0.0.1
// that drops, duplicates, delays (reorders) and truncates datagrams, each by
// a percentage, under a seed, so that a lossy network is the same on every
// run. The camera sees the viewer at CameraFacing(); the viewer sees the
// camera at ViewerFacing().
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "tests/support/SeededRandom.h"

struct LossProfile {
  int drop_percent = 0;
  int duplicate_percent = 0;
  int reorder_percent = 0;
  int truncate_percent = 0;
};

class LossyForwarder {
 public:
  struct Counters {
    int forwarded = 0;
    int dropped = 0;
    int duplicated = 0;
    int reordered = 0;
    int truncated = 0;
  };

  explicit LossyForwarder(uint64_t seed) : m_random(seed) {}
  ~LossyForwarder();
  LossyForwarder(const LossyForwarder&) = delete;
  LossyForwarder& operator=(const LossyForwarder&) = delete;

  bool Open(const sockaddr_in& camera, const sockaddr_in& viewer);
  sockaddr_in CameraFacing() const { return m_camera_side_address; }
  sockaddr_in ViewerFacing() const { return m_viewer_side_address; }
  void SetProfile(const LossProfile& profile) { m_profile = profile; }

  // Moves every datagram waiting on either side; datagrams held back by an
  // earlier call leave after the new ones. Returns the datagrams read.
  int Pump();

  Counters counters;

 private:
  struct Held {
    std::vector<uint8_t> bytes;
  };
  struct Direction {
    int read_fd;  // where datagrams arrive
    int send_fd;  // where they leave from
    sockaddr_in to;
    std::vector<Held> held;
  };

  int Move(Direction* direction);
  bool Chance(int percent) { return percent > 0 && static_cast<int>(m_random.Uniform(100)) < percent; }
  void Emit(Direction* direction, std::vector<uint8_t> bytes, std::vector<Held>* later);

  SeededRandom m_random;
  LossProfile m_profile;
  int m_camera_side = -1;  // talks to the camera
  int m_viewer_side = -1;  // talks to the viewer
  sockaddr_in m_camera_side_address{};
  sockaddr_in m_viewer_side_address{};
  Direction m_to_viewer{};
  Direction m_to_camera{};
};
