/*
 * Meters datagrams against a byte rate: Credit refills a balance in thousandths of a byte from
 * elapsed clock time, up to a cap, and CanSend and Take check that balance, with Take also
 * deducting each datagram's cost.
 */
#include "tests/support/UplinkPacer.h"

#include <algorithm>

#include "foundation/Utilities.h"
#include "platform/Clock.h"

namespace {

constexpr i64 kDatagramOverhead = 28;
constexpr i64 kLargestDatagram = 1536;

}  // namespace

void UplinkPacer::SetRate(u32 bytes_per_second) {
  m_rate = bytes_per_second;
  m_credit = 0;
  m_time = Now();
}

i64 UplinkPacer::Credit() {
  const timeval now = Now();
  // A clock that steps backwards adds nothing rather than draining credit.
  const i64 elapsed = std::max<i64>(0, ElapsedMs(now, m_time));
  m_time = now;
  // A tenth of a second's worth, and never less than the largest datagram.
  const i64 cap = std::max<i64>(i64{m_rate} * 100, (kLargestDatagram + kDatagramOverhead) * 1000);
  // At 1000 bytes a second, 5 ms adds 5000 units, which is five bytes.
  m_credit = std::min(cap, m_credit + elapsed * m_rate);
  return m_credit;
}

bool UplinkPacer::CanSend() { return !IsLimited() || Credit() > kDatagramOverhead * 1000; }

bool UplinkPacer::Take(u32 length) {
  if (!IsLimited()) return true;
  const i64 cost = (i64{length} + kDatagramOverhead) * 1000;
  // A refused datagram leaves the credit untouched, so a later retry can still succeed.
  if (Credit() < cost) return false;
  m_credit -= cost;
  return true;
}
