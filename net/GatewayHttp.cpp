#include "net/GatewayHttp.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <strings.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "net/Address.h"
#include "net/StreamSocketApi.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The status line and headers of an answer are never longer than this.
constexpr size_t kMaxHead = 8 * 1024;
constexpr size_t kReadChunk = 4096;

struct GatewayUrl {
  sockaddr_in address{};
  std::string ip;  // dotted, as written
  u16 port = 80;
  std::string path;
};

std::optional<GatewayUrl> ParseUrl(const std::string& url) {
  constexpr const char* kScheme = "http://";
  if (url.size() < 7 || strncasecmp(url.c_str(), kScheme, 7) != 0) return std::nullopt;
  const size_t host_start = 7;
  const size_t path_start = std::min(url.find('/', host_start), url.size());
  GatewayUrl parsed;
  const std::string host = url.substr(host_start, path_start - host_start);
  parsed.path = path_start < url.size() ? url.substr(path_start) : "/";
  std::string ip = host;
  unsigned long port = 80;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    ip = host.substr(0, colon);
    const std::string digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    port = std::strtoul(digits.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) return std::nullopt;
  }
  in_addr in{};
  if (inet_pton(AF_INET, ip.c_str(), &in) != 1) return std::nullopt;
  parsed.ip = ip;
  parsed.port = static_cast<u16>(port);
  parsed.address.sin_family = AF_INET;
  parsed.address.sin_addr = in;
  parsed.address.sin_port = htons(static_cast<u16>(port));
  return parsed;
}

// What the system calls itself, as the UPnP library's build names it:
// Debian and its release where /etc/debian_version says one, else the
// kernel's name and release.
std::string SystemName() {
  std::ifstream debian("/etc/debian_version");
  std::string release;
  if (debian && std::getline(debian, release)) {
    while (!release.empty() && std::isspace(static_cast<unsigned char>(release.back()))) release.pop_back();
    if (!release.empty()) return "Debian/" + release;
  }
  utsname system{};
  if (uname(&system) != 0) return "Linux";
  return std::string(system.sysname) + "/" + system.release;
}

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The value of a header in head (the lines after the status line), "" when
// absent.
std::string HeaderValue(const std::string& head, const char* name) {
  const size_t name_length = std::char_traits<char>::length(name);
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    const std::string text = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (text.size() > name_length && text[name_length] == ':' && strncasecmp(text.c_str(), name, name_length) == 0) {
      const size_t value = text.find_first_not_of(" \t", name_length + 1);
      return value == std::string::npos ? "" : text.substr(value);
    }
    line = end;
  }
  return "";
}

enum class Framing { kLength, kChunked, kClose };

// A chunk-size line (size and any extensions) is never longer than this.
constexpr size_t kMaxChunkLine = 256;

// Decodes a chunked body as its bytes arrive, each byte looked at about
// once however the answer is cut into reads.
class ChunkDecoder {
 public:
  enum class State { kMore, kDone, kBad, kTooLarge };

  explicit ChunkDecoder(size_t max_body) : m_max_body(max_body) {}

  // Decodes what raw holds from offset from on (the body's start), raw
  // having grown since the last call; kMore while the body is not whole.
  State Add(const std::string& raw, size_t from) {
    if (m_at < from) m_at = from;
    for (;;) {
      if (m_size == kNoChunk) {
        // The size line: only its new bytes are searched for its end.
        const size_t search = std::max(m_at, m_line_scanned == 0 ? m_at : m_line_scanned - 1);
        const size_t line_end = raw.find("\r\n", search);
        if (line_end == std::string::npos) {
          m_line_scanned = raw.size();
          return raw.size() - m_at > kMaxChunkLine ? State::kBad : State::kMore;
        }
        m_line_scanned = 0;
        const std::string size_text = raw.substr(m_at, line_end - m_at);
        char* end = nullptr;
        const unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
        if (end == size_text.c_str()) return State::kBad;
        if (size > m_max_body) return State::kTooLarge;
        m_at = line_end + 2;
        if (size == 0) return State::kDone;  // trailers, if any, are not needed
        if (m_body.size() + size > m_max_body) return State::kTooLarge;
        m_size = size;
      }
      if (raw.size() < m_at + m_size + 2) return State::kMore;
      m_body.append(raw, m_at, m_size);
      m_at += m_size + 2;
      m_size = kNoChunk;
    }
  }
  std::string TakeBody() { return std::move(m_body); }

 private:
  static constexpr size_t kNoChunk = static_cast<size_t>(-1);

  size_t m_max_body;
  // Where the next size line (or the current chunk's data) starts in raw.
  size_t m_at = 0;
  // The data length of the chunk being read; kNoChunk while at a size line.
  size_t m_size = kNoChunk;
  // How far an unfinished size line has been searched (0: not at all).
  size_t m_line_scanned = 0;
  std::string m_body;
};

// Whether a failed call is to be made again: nothing was wrong but the
// moment (no data yet, or a signal came in between).
bool IsRetry(i64 error) { return error == -EAGAIN || error == -EWOULDBLOCK || error == -EINTR; }

// The request as the UPnP library itself words it, so that a gateway
// meets nothing it has not met from other programs: the description's GET
// names the port in its Host always, a SOAP POST only when it is not 80.
std::string GatewayRequest(const GatewayUrl& target, const std::string& soap_action, const std::string& body) {
  const std::string port = std::to_string(target.port);
  if (soap_action.empty()) {
    return "GET " + target.path + " HTTP/1.1\r\nHost: " + target.ip + ":" + port +
           "\r\nConnection: Close\r\nUser-Agent: " + GatewayUserAgent() + "\r\n\r\n";
  }
  return "POST " + target.path + " HTTP/1.1\r\nHost: " + target.ip + (target.port != 80 ? ":" + port : "") +
         "\r\nUser-Agent: " + GatewayUserAgent() + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/xml\r\nSOAPAction: \"" + soap_action +
         "\"\r\nConnection: Close\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n" + body;
}

}  // namespace

const std::string& GatewayUserAgent() {
  static const std::string agent = SystemName() + ", UPnP/1.1, MiniUPnPc/" MINIUPNPC_VERSION;
  return agent;
}

GatewayAnswer ExchangeWithGateway(const std::string& url, const std::string& soap_action, const std::string& body,
                                  SteadyClock::time_point deadline, size_t max_body) {
  GatewayAnswer answer;
  const std::optional<GatewayUrl> target = ParseUrl(url);
  if (!target) {
    answer.problem = "not an http URL of an IPv4 address";
    return answer;
  }

  StreamSocketApi& api = CurrentStreamSocketApi();
  const int fd = api.OpenStream();
  if (fd < 0) {
    answer.problem = "no socket";
    return answer;
  }
  struct Closer {
    StreamSocketApi& api;
    int fd;
    ~Closer() { api.CloseDescriptor(fd); }
  } closer{api, fd};

  // Waits until the socket is ready or the deadline; false at the deadline
  // or when the wait failed. A signal's interruption is waited out.
  const auto wait = [&](bool want_write) {
    for (;;) {
      SocketEvents events;
      const int remaining = RemainingMs(deadline);
      if (remaining <= 0) return false;
      // A failed socket reports itself at the next call.
      const int result = api.Wait(fd, want_write, remaining, &events);
      if (result != -EINTR) return result > 0;
    }
  };

  // Interrupted by a signal, a connect goes on as if it had just begun.
  const int connected = api.Connect(fd, target->address);
  if (connected != 0 &&
      ((connected != -EINPROGRESS && connected != -EINTR) || !wait(true) || api.TakeError(fd) != 0)) {
    answer.out_of_bounds = RemainingMs(deadline) == 0;
    answer.problem = answer.out_of_bounds ? "no connection within the time allowed" : "connection refused";
    return answer;
  }
  sockaddr_in local{};
  if (api.GetLocalAddress(fd, &local) == 0) answer.local_address = Address(local).IPToString();

  const std::string request = GatewayRequest(*target, soap_action, body);
  for (size_t sent = 0; sent < request.size();) {
    if (RemainingMs(deadline) == 0) {
      answer.out_of_bounds = true;
      answer.problem = "the request could not be sent in time";
      return answer;
    }
    const i64 wrote = api.Send(fd, request.data() + sent, static_cast<u32>(request.size() - sent));
    if (wrote > 0) {
      sent += static_cast<size_t>(wrote);
    } else if (wrote == -EINTR) {
      continue;
    } else if (!IsRetry(wrote) || !wait(true)) {
      answer.out_of_bounds = RemainingMs(deadline) == 0;
      answer.problem = answer.out_of_bounds ? "the request could not be sent in time" : "the request could not be sent";
      return answer;
    }
  }

  // The answer, read until it is whole, refused past its bounds. Each read
  // adds to raw, and only what it added is looked at: the head's end is
  // searched for in the new bytes, and a chunked body is decoded as it
  // comes.
  std::string raw;
  size_t head_scanned = 0;
  size_t head_end = std::string::npos;
  Framing framing = Framing::kClose;
  size_t length = 0;
  ChunkDecoder chunks(max_body);
  char buffer[kReadChunk];
  for (;;) {
    if (head_end == std::string::npos) {
      // The four bytes of the end may straddle the last read.
      const size_t end = raw.find("\r\n\r\n", head_scanned < 3 ? 0 : head_scanned - 3);
      head_scanned = raw.size();
      if (end != std::string::npos) {
        head_end = end + 4;
        const std::string head = raw.substr(0, end + 2);
        if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) {
          answer.problem = "not an HTTP answer";
          return answer;
        }
        answer.status = std::atoi(head.c_str() + head.find(' ') + 1);
        const std::string content_length = HeaderValue(head, "Content-Length");
        std::string coding = HeaderValue(head, "Transfer-Encoding");
        for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (coding.find("chunked") != std::string::npos) {
          framing = Framing::kChunked;
        } else if (!content_length.empty()) {
          framing = Framing::kLength;
          const unsigned long long announced = std::strtoull(content_length.c_str(), nullptr, 10);
          if (announced > max_body) {
            answer.problem = "an answer of " + content_length + " bytes, more than " + std::to_string(max_body);
            answer.out_of_bounds = true;
            return answer;
          }
          length = static_cast<size_t>(announced);
        }
      } else if (raw.size() > kMaxHead) {
        answer.problem = "an answer head longer than " + std::to_string(kMaxHead) + " bytes";
        answer.out_of_bounds = true;
        return answer;
      }
    }
    if (head_end != std::string::npos) {
      const size_t rest = raw.size() - head_end;
      if (framing == Framing::kLength && rest >= length) {
        answer.body = raw.substr(head_end, length);
        answer.complete = true;
        return answer;
      }
      if (framing == Framing::kChunked) {
        const ChunkDecoder::State state = chunks.Add(raw, head_end);
        if (state == ChunkDecoder::State::kDone) {
          answer.body = chunks.TakeBody();
          answer.complete = true;
          return answer;
        }
        // Chunk lines cost a few bytes each; a body that takes more than
        // twice its bound to send is refused as well.
        const bool bad = state == ChunkDecoder::State::kBad;
        if (bad || state == ChunkDecoder::State::kTooLarge || rest > 2 * max_body) {
          answer.problem = bad ? "a malformed chunked answer" : "an answer longer than " + std::to_string(max_body);
          answer.out_of_bounds = !bad;
          return answer;
        }
      }
      if (framing == Framing::kClose && rest > max_body) {
        answer.problem = "an answer longer than " + std::to_string(max_body) + " bytes";
        answer.out_of_bounds = true;
        return answer;
      }
    }
    // A gateway that always has a little more ready is still held to the
    // deadline, not only one that makes this side wait.
    if (RemainingMs(deadline) == 0) {
      answer.out_of_bounds = true;
      answer.problem = "no whole answer within the time allowed";
      return answer;
    }
    const i64 got = api.Receive(fd, buffer, sizeof(buffer));
    if (got > 0) {
      raw.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) {
      if (head_end != std::string::npos && framing == Framing::kClose) {
        answer.body = raw.substr(head_end);
        answer.complete = true;
      } else {
        answer.problem = "the gateway closed before its answer was whole";
      }
      return answer;
    }
    if (got == -EINTR) continue;
    if (!IsRetry(got) || !wait(false)) {
      answer.out_of_bounds = RemainingMs(deadline) == 0;
      answer.problem = answer.out_of_bounds ? "no whole answer within the time allowed" : "the connection failed";
      return answer;
    }
  }
}
