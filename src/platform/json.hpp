// Strict JSON parsing and compact writing for the backend, files and the interface; records are
// read by platform/json_record.hpp; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace corvesta {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace jsonx {

// The deepest nesting of arrays and objects any reader accepts. Every value we hold came through
// a reader that counts it, so the code that walks a value by recursion stays within this bound.
inline constexpr int kMaxDepth = 512;

// Parses a whole document: a key given twice in one object is a fault ("duplicate field `k`"),
// and so is any text after the value, and nesting deeper than kMaxDepth.
Result<json> parse_strict(std::string_view text);

// Lenient parse for files we wrote ourselves; nullopt when the text is not JSON or nests deeper
// than kMaxDepth.
std::optional<json> parse_lenient(std::string_view text);

// Compact text with keys in ascending byte order (nlohmann::json keeps keys sorted).
inline std::string compact(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Compact text with keys in the order they were written.
inline std::string compact(const ojson& v) {
    return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Compact text for the interface's wire: like compact(), but a byte answer (a binary value, such
// as a picture) is written as the list of its byte values, which the interface reads as bytes.
// Answers and events travel as ojson, so a record built in its documented key order keeps it; a
// json converts with its keys sorted.
std::string wire_text(const ojson& v);

}  // namespace jsonx
}  // namespace corvesta
