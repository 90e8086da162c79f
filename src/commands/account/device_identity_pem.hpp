// Strict base64 and PEM text forms of the device key; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvesta::account {

using Bytes = std::vector<uint8_t>;

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const uint8_t> bytes);
// Canonical standard base64 only: length a multiple of 4, padding only at the end, unused
// bits zero, no blanks or line ends.
Result<Bytes> base64_decode_strict(std::string_view text);

// "-----BEGIN <label>-----\n", base64 in 64-column lines each ending in LF, "-----END <label>-----\n".
std::string pem_encode(std::string_view label, std::span<const uint8_t> der);

// RFC 7468 strict reading: explanatory text before the first "-----BEGIN " line is skipped
// when it holds no NUL byte; equal boundary labels that must be `label`; no header lines;
// full 64-character lines with a shorter last one; LF, CRLF or CR line ends; nothing but line
// ends after the end boundary.
Result<Bytes> pem_decode_strict(std::string_view text, std::string_view label);

}  // namespace corvesta::account
