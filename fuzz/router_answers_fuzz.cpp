// Arbitrary answers from a home router into the port mapper: every value the
// UPnP and NAT-PMP libraries hand over (result codes, the gateway's LAN and
// external address texts, its service type, error descriptions, NAT-PMP
// answers of any kind with any fields) comes from the input. Whatever they
// are, the mapper must end with one of its result codes, within about a
// second of (fake) time per NAT-PMP request, with its status texts inside
// their buffer and saying what the panel reads from them.
//
// Input: byte 0 bit 0 asks for TCP, bit 1 and byte 1 pick the port; then
// the library's answers are read in the order the mapper asks for them. An
// input that runs out answers nothing more (NAT-PMP stays silent).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzSources.h"
#include "foundation/ThreadData.h"
#include "net/AutoConfigRouter.h"
#include "platform/Clock.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_data(data), m_size(size) {}
  bool Empty() const { return m_at >= m_size; }
  uint8_t Byte(uint8_t otherwise = 0) { return Empty() ? otherwise : p_data[m_at++]; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
  int Int() { return static_cast<int>(U32()); }
  // A text of up to limit bytes (any bytes but NUL, which ends it).
  std::string Text(size_t limit) {
    const size_t length = Byte() % (limit + 1);
    std::string text;
    for (size_t i = 0; i < length && !Empty(); ++i) {
      const char c = static_cast<char>(Byte());
      if (c == '\0') break;
      text += c;
    }
    return text;
  }

 private:
  const uint8_t* p_data;
  size_t m_size;
  size_t m_at = 0;
};

// A small result code, or any int.
int Code(Reader& in, const int* usual, size_t count) {
  const uint8_t pick = in.Byte(0xFF);
  return pick < count ? usual[pick] : (pick == 0xFE ? in.Int() : usual[count - 1]);
}

class FuzzedLibrary final : public RouterLibrary {
 public:
  FuzzedLibrary(Reader& in, StepClock& clock) : m_in(in), m_clock(clock) {}

  int GetValidIGD(char* lan_address, int length) override {
    static const int kCodes[] = {0, 1, 2, 3, -1, 4};
    const int result = Code(m_in, kCodes, 6);
    const std::string lan = m_in.Text(static_cast<size_t>(length));
    std::memcpy(lan_address, lan.data(), std::min(lan.size(), static_cast<size_t>(length)));
    return result;
  }
  std::string GetServiceType() override { return m_in.Text(64); }
  int GetExternalIPAddress(const char*, char* address) override {
    static const int kCodes[] = {0, 501, -3, 0};
    const int result = Code(m_in, kCodes, 4);
    // Up to 16 bytes, not necessarily ended.
    for (int i = 0; i < 16; ++i) address[i] = static_cast<char>(m_in.Byte());
    return result;
  }
  int AddPortMapping(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                     const char*) override {
    static const int kCodes[] = {0, 718, 402, -3, 501};
    return Code(m_in, kCodes, 5);
  }
  void ReleaseIGD() override {}
  const char* DescribeUPnPError(int) override {
    m_description = m_in.Text(200);
    return m_description.empty() ? nullptr : m_description.c_str();
  }
  int InitNatPmp() override {
    static const int kCodes[] = {0, -3, -1};
    return Code(m_in, kCodes, 3);
  }
  int SendPublicAddressRequest() override { return Sent(); }
  int SendNewPortMappingRequest(int, u16, u16, u32) override { return Sent(); }
  bool WaitReadable() override {
    m_clock.AdvanceMs(1);
    // Out of input: silence, which the mapper's time limit ends.
    return !m_in.Empty() && (m_in.Byte() & 1) != 0;
  }
  int ReadNatPmpResponse(NatPmpResponse& response) override {
    static const int kCodes[] = {0, kNatPmpTryAgain, -7, -51};
    const int result = Code(m_in, kCodes, 4);
    if (result != 0) return result;
    response.type = static_cast<u16>(m_in.Byte() % 4);
    response.public_address = m_in.U32();
    response.private_port = m_in.U16();
    response.mapped_public_port = m_in.U16();
    response.lifetime = m_in.U32();
    return 0;
  }
  int GetNatPmpTryNumber() override { return m_in.Byte(); }
  void CloseNatPmp() override {}

 private:
  int Sent() {
    static const int kCodes[] = {2, -10};
    return Code(m_in, kCodes, 2);
  }

  Reader& m_in;
  StepClock& m_clock;
  std::string m_description;
};

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StepClock clock;
  SetClockForTesting(&clock);
  TakeRouterStatusText(0);
  TakeGlobalStatusText();

  Reader in(data, size);
  const uint8_t first = in.Byte();
  const bool tcp = (first & 1) != 0;
  // Bit 1: a port that may lie outside 1..65535.
  const int port = (first & 2) != 0 ? static_cast<int>(in.Byte()) - 128 : 12000 + in.Byte();
  AutoConfigRouter mapper(std::make_unique<FuzzedLibrary>(in, clock));

  const timeval before = clock.Now();
  const int result = tcp ? mapper.AddTCPPortRoute(port) : mapper.AddUDPPortRoute(port);
  Check(result == PortMapper::kMapped || result == PortMapper::kFailed || result == PortMapper::kDualNat ||
        result == PortMapper::kPortRefused || result == PortMapper::kNoRouter);
  // Three NAT-PMP requests at most, each given up after a second.
  Check(clock.Now().tv_sec - before.tv_sec <= 4);

  const std::string text = tcp ? TakeGlobalStatusText() : TakeRouterStatusText(0);
  const std::string other = tcp ? TakeRouterStatusText(0) : TakeGlobalStatusText();
  Check(text.size() <= 1023);
  Check(other.empty());
  if (result == PortMapper::kMapped) Check(text.find("Success") != std::string::npos);
  if (result == PortMapper::kDualNat) Check(text.find("Dual NAT") != std::string::npos);
  SetClockForTesting(nullptr);
  return 0;
}
