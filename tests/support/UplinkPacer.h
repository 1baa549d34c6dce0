// UplinkPacer: a slow uplink on the clock in use (the fake one in tests).
// Whatever sends through it shares its bytes a second; each datagram costs
// its bytes plus 28 (the IP and UDP headers, as a link counts them), and at
// most a tenth of a second of sending is saved up, so a burst leaves at the
// uplink's pace, as through a link shaped to that rate.
#pragma once

#include <sys/time.h>

#include "foundation/Types.h"

class UplinkPacer {
 public:
  // 0: no limit. Starts with nothing saved up.
  void SetRate(u32 bytes_per_second);
  bool IsLimited() const { return m_rate > 0; }
  // Whether a datagram of the smallest kind could leave now.
  bool CanSend();
  // Takes a datagram of length bytes when the uplink can carry it now;
  // false, with nothing taken, when it cannot yet.
  bool Take(u32 length);

 private:
  // What the uplink can carry now, in bytes times 1000 (a rate in bytes a
  // second adds whole units each millisecond), brought up to date.
  i64 Credit();

  u32 m_rate = 0;
  i64 m_credit = 0;
  timeval m_time{};
};
