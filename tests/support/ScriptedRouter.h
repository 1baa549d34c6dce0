// ScriptedRouter: port mappers for tests that answer the port routes of one
// protocol from a script (kFailed for a port the script does not name) and
// record every port asked for; routes of the other protocol always fail and
// are not recorded. Install Factory() with SetPortMapperFactory.
#pragma once

#include <map>
#include <vector>

#include "net/PortMapper.h"

class ScriptedRouter {
 public:
  enum class Protocol { kUdp, kTcp };

  explicit ScriptedRouter(Protocol answered) : m_answered(answered) {}

  PortMapperFactory Factory();

  // Port -> result.
  std::map<int, int> answers;
  // Ports asked for, in order.
  std::vector<int> asked;
  // Mappers made.
  int made = 0;

 private:
  class Mapper;
  int Answer(Protocol protocol, int port);

  const Protocol m_answered;
};
