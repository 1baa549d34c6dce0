// PortMapper: asks the home router to forward one port to this machine. A
// mapper lives for one series of attempts (making one may wait for the
// router's discovery); callers make one, ask for one or more ports and drop
// it. Tests install a scripted mapper so that nothing ever reaches a router.
#pragma once

#include <functional>
#include <memory>

class PortMapper {
 public:
  // Results of one attempt.
  static constexpr int kMapped = 0;        // forwarded, external port equal to the internal one
  static constexpr int kFailed = 1;        // this method got no usable answer
  static constexpr int kDualNat = 2;       // the router itself sits behind another NAT
  static constexpr int kPortRefused = 3;   // the router refused or changed the port
  static constexpr int kNoRouter = 33;     // neither UPnP nor NAT-PMP answered

  virtual ~PortMapper() = default;
  virtual int AddUDPPortRoute(int port) = 0;
  virtual int AddTCPPortRoute(int port) = 0;
};

using PortMapperFactory = std::function<std::unique_ptr<PortMapper>()>;

// A mapper for one series of attempts from the installed factory; null when
// no factory is installed, in which case callers skip the router step.
std::unique_ptr<PortMapper> CreatePortMapper();
// Installs the process-wide factory (an empty one removes it).
void SetPortMapperFactory(PortMapperFactory factory);
