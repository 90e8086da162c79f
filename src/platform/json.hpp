// Strict JSON reading for records from the backend, files and the interface; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace corvesta {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace jsonx {

// Parses a whole document: a key given twice in one object is a fault ("duplicate field `k`"),
// and so is any text after the value.
Result<json> parse_strict(std::string_view text);

// Lenient parse for files we wrote ourselves; nullopt when the text is not JSON.
std::optional<json> parse_lenient(std::string_view text);

// How a value shows up in a type error: "string \"a\"", "integer `5`", "null", "map".
std::string describe(const json& v);

std::string invalid_type(const json& v, std::string_view expected);

Result<std::string> as_string(const json& v);
Result<bool> as_bool(const json& v);
Result<double> as_number(const json& v);

// Integers must be written without fraction or exponent and fit the target type.
template <class T>
Result<T> as_integer(const json& v) {
    static_assert(std::is_integral_v<T>);
    constexpr std::string_view name = std::is_same_v<T, uint8_t>    ? "u8"
                                      : std::is_same_v<T, uint16_t> ? "u16"
                                      : std::is_same_v<T, uint32_t> ? "u32"
                                      : std::is_same_v<T, uint64_t> ? "u64"
                                      : std::is_same_v<T, int32_t>  ? "i32"
                                      : std::is_same_v<T, int64_t>  ? "i64"
                                                                    : "integer";
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
        return static_cast<T>(i);
    }
    return fail(invalid_type(v, name));
}

// Field reader of one record. Unknown keys are skipped; texts name the record as
// "struct Name" so a fault says which record it was.
class Fields {
  public:
    Fields(const json& v, std::string record) : v_(v), record_(std::move(record)) {}

    Status expect_object() const;
    const std::string& record() const { return record_; }

    // Present and not null.
    const json* find(std::string_view key) const;
    Result<const json*> require(std::string_view key) const;

    Result<std::string> str(std::string_view key) const;
    Result<std::optional<std::string>> opt_str(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    Result<double> number(std::string_view key) const;

    template <class T>
    Result<T> integer(std::string_view key) const {
        const json* f = CV_TRY(require(key));
        return as_integer<T>(*f);
    }
    template <class T>
    Result<std::optional<T>> opt_integer(std::string_view key) const {
        const json* f = find(key);
        if (!f) return std::optional<T>{};
        auto r = as_integer<T>(*f);
        if (!r) return fail(r.error());
        return std::optional<T>(*r);
    }

  private:
    const json& v_;
    std::string record_;
};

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
