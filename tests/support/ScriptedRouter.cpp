/*
 * Each mapper made by Factory adds one to made and forwards every route request to Answer, which
 * filters by protocol, records the port and looks up the scripted result.
 */
#include "tests/support/ScriptedRouter.h"

#include <memory>

class ScriptedRouter::Mapper final : public PortMapper {
 public:
  explicit Mapper(ScriptedRouter* router) : p_router(router) {}
  int AddUDPPortRoute(int port) override { return p_router->Answer(Protocol::kUdp, port); }
  int AddTCPPortRoute(int port) override { return p_router->Answer(Protocol::kTcp, port); }

 private:
  ScriptedRouter* p_router;
};

PortMapperFactory ScriptedRouter::Factory() {
  // The factory captures this, and each mapper keeps the raw pointer, so the router must outlive
  // every mapper it makes.
  return [this]() -> std::unique_ptr<PortMapper> {
    ++made;
    return std::make_unique<Mapper>(this);
  };
}

int ScriptedRouter::Answer(Protocol protocol, int port) {
  if (protocol != m_answered) return PortMapper::kFailed;
  asked.push_back(port);
  const auto found = answers.find(port);
  return found != answers.end() ? found->second : PortMapper::kFailed;
}
