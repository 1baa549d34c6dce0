// Base64 text (RFC 4648 alphabet, '=' padding) for HTTP Basic authorization
// towards network cameras.
#pragma once

#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/Types.h"

// Standard encoding with '=' padding; an empty input gives "".
std::string Base64Encode(const void* bytes, u32 length);
// Standard decoding that stops at the first '=' or at the first character
// outside the alphabet; an incomplete last group yields the whole bytes it holds.
ByteBuffer Base64Decode(const std::string& text);
