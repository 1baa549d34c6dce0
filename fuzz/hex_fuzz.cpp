// Arbitrary text into the hex decoders: FromHex and HexToDigest must stay
// within the text and give the sizes they promise.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/Utilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // stops at the first NUL, like any C text
  const ByteBuffer decoded = ByteBuffer::FromHex(c);
  if (decoded.Size() != std::char_traits<char>::length(c) / 2) std::abort();
  const ByteBuffer digest = HexToDigest(c);
  if (digest.Size() != 20) std::abort();
  // Hex text of the decoded bytes decodes back to the same bytes.
  if (!(ByteBuffer::FromHex(decoded.ToHex().c_str()) == decoded)) std::abort();
  return 0;
}
