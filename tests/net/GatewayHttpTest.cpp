// The requests of one gateway exchange, as sent: worded header for header
// as the UPnP library words its own (the description's GET naming the port
// always, a SOAP POST only when it is not 80), whatever the port. The
// stream calls are a stand-in that keeps what is sent and answers at once,
// so that port 80 needs no server.
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "net/GatewayHttp.h"
#include "net/StreamSocketApi.h"

namespace {

class RecordingStreams final : public StreamSocketApi {
 public:
  RecordingStreams() { SetStreamSocketApiForTesting(this); }
  ~RecordingStreams() override { SetStreamSocketApiForTesting(nullptr); }
  RecordingStreams(const RecordingStreams&) = delete;
  RecordingStreams& operator=(const RecordingStreams&) = delete;

  int OpenStream() override { return kFd; }
  int SetNonBlocking(int /*fd*/) override { return 0; }
  int Bind(int /*fd*/, u16 /*port*/) override { return 0; }
  int Listen(int /*fd*/, int /*backlog*/) override { return -EOPNOTSUPP; }
  int Accept(int /*fd*/, sockaddr_in* /*peer*/) override { return -EOPNOTSUPP; }
  int Connect(int /*fd*/, const sockaddr_in& to) override {
    port = ntohs(to.sin_port);
    return 0;
  }
  i64 Send(int /*fd*/, const void* data, u32 length) override {
    sent.append(static_cast<const char*>(data), length);
    return length;
  }
  i64 Receive(int /*fd*/, void* buffer, u32 capacity) override {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (answered || capacity < answer.size()) return 0;
    answered = true;
    answer.copy(static_cast<char*>(buffer), answer.size());
    return static_cast<i64>(answer.size());
  }
  int Wait(int /*fd*/, bool /*want_write*/, int /*timeout_ms*/, SocketEvents* events) override {
    events->readable = true;
    events->writable = true;
    return 2;
  }
  int TakeError(int /*fd*/) override { return 0; }
  int GetLocalAddress(int /*fd*/, sockaddr_in* out) override {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return 0;
  }
  void CloseDescriptor(int /*fd*/) override {}

  static constexpr int kFd = 7;
  std::string sent;
  u16 port = 0;
  bool answered = false;
};

TEST(GatewayHttp, RequestsAreWordedAsTheUpnpLibraryWordsItsOwn) {
  const std::string agent = GatewayUserAgent();
  const std::string version = ", UPnP/1.1, MiniUPnPc/" MINIUPNPC_VERSION;
  ASSERT_GT(agent.size(), version.size());
  EXPECT_EQ(agent.substr(agent.size() - version.size()), version);
  // Before it, a system and its release.
  const std::string system = agent.substr(0, agent.size() - version.size());
  const size_t slash = system.find('/');
  EXPECT_TRUE(slash != std::string::npos && slash > 0 && slash + 1 < system.size()) << agent;

  const std::string action = "urn:schemas-upnp-org:service:WANIPConnection:1#GetStatusInfo";
  const std::string envelope = "<s:Envelope/>";
  const struct {
    const char* url;
    bool soap;
    u16 port;
    std::string head;
  } cases[] = {
      {"http://192.168.1.1/rootDesc.xml", false, 80,
       "GET /rootDesc.xml HTTP/1.1\r\nHost: 192.168.1.1:80\r\nConnection: Close\r\nUser-Agent: " + agent + "\r\n\r\n"},
      {"http://192.168.1.1:5000/rootDesc.xml", false, 5000,
       "GET /rootDesc.xml HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nConnection: Close\r\nUser-Agent: " + agent +
           "\r\n\r\n"},
      {"http://192.168.1.1/ctl/IPConn", true, 80,
       "POST /ctl/IPConn HTTP/1.1\r\nHost: 192.168.1.1\r\nUser-Agent: " + agent +
           "\r\nContent-Length: 13\r\nContent-Type: text/xml\r\nSOAPAction: \"" + action +
           "\"\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"},
      {"http://192.168.1.1:5000/ctl/IPConn", true, 5000,
       "POST /ctl/IPConn HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nUser-Agent: " + agent +
           "\r\nContent-Length: 13\r\nContent-Type: text/xml\r\nSOAPAction: \"" + action +
           "\"\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingStreams streams;
    const GatewayAnswer answer =
        ExchangeWithGateway(c.url, c.soap ? action : "", c.soap ? envelope : "",
                            std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(answer.complete) << answer.problem;
    EXPECT_EQ(answer.body, "ok");
    EXPECT_EQ(streams.port, c.port);
    EXPECT_EQ(streams.sent, c.head + (c.soap ? envelope : ""));
  }
}

}  // namespace
