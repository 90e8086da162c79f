// The strict record reader: a JSON tree that remembers where each value stood, and records read
// from it by a table of their fields (backend answers, files and interface arguments); any thread.
//
// parse_strict refuses a repeated key anywhere, but the build record keeps the last value of a
// repeated key inside its free-form members and refuses it only among its own fields. This tree
// keeps every member in order so each reader decides. A value parsed already (from_json) reads
// the same way, with no places known.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvesta::jsonx {

struct Loc {
    size_t line = 0, column = 0;  // 1-based; 0 when the value did not come from text
    bool known() const { return line > 0; }
};

struct Node {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    bool integral = false;  // a number written without fraction or exponent
    std::string text;       // a string's value, or a number's literal text
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    std::vector<Loc> key_end;  // where each member's key ended
    Loc end;                   // where the value ended

    bool is_integer_literal() const;
};

struct ReadError {
    std::string message;
    Loc at;
    // "message at line L column C" when the place is known.
    std::string text() const;
};

template <class T>
using RR = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_fail(std::string msg, Loc at) {
    return std::unexpected(ReadError{std::move(msg), at});
}

// The whole text must be one value with only white space around it.
RR<Node> parse_tree(std::string_view text);

// An already parsed value (no places known).
Node from_json(const json& v);
// The value as a json tree: object keys sorted, a repeated key keeps its last value.
json to_json(const Node& n);

// How a value shows up in a type error: "string \"a\"", "integer `5`", "floating point `7.0`"
// (a number shows as written; one from a parsed value as describe(const json&) shows it).
std::string describe(const Node& n);
ReadError invalid_type(const Node& n, std::string_view expected);

RR<std::string> read_string(const Node& n);
RR<bool> read_bool(const Node& n);
RR<int64_t> read_i64(const Node& n);
RR<int32_t> read_i32(const Node& n);
RR<double> read_f64(const Node& n);

// A list whose items `read` gives.
template <class F>
auto read_list(const Node& n, F read) -> RR<std::vector<typename decltype(read(n))::value_type>> {
    if (n.type != Node::Type::Array) return std::unexpected(invalid_type(n, "a sequence"));
    std::vector<typename decltype(read(n))::value_type> out;
    out.reserve(n.items.size());
    for (const auto& e : n.items) {
        auto v = read(e);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}
RR<std::vector<std::string>> read_string_list(const Node& n);

// One field of a record. `read` stores the value; `set_default` runs when the key is absent
// (optional fields) and is empty for required fields.
struct Field {
    std::string_view key;
    std::function<std::expected<void, ReadError>(const Node&)> read;
    std::function<void()> set_default;  // empty: required
};

// A Field's `read` that stores what `read` gives into `slot`.
template <class T, class F>
std::function<std::expected<void, ReadError>(const Node&)> into(T& slot, F read) {
    return [&slot, read](const Node& n) -> std::expected<void, ReadError> {
        auto v = read(n);
        if (!v) return std::unexpected(v.error());
        slot = std::move(*v);
        return {};
    };
}

// The same for a nullable value: JSON null reads as none.
template <class T, class F>
std::function<std::expected<void, ReadError>(const Node&)> into_opt(std::optional<T>& slot, F read) {
    return [&slot, read](const Node& n) -> std::expected<void, ReadError> {
        if (n.type == Node::Type::Null) {
            slot.reset();
            return {};
        }
        auto v = read(n);
        if (!v) return std::unexpected(v.error());
        slot = std::move(*v);
        return {};
    };
}

// Reads a record given as an object (unknown keys skipped, a repeated field refused, the first
// missing required field in table order reported) or as an array of its fields in table order
// (at least `min_elements`, the rest taking their defaults).
std::expected<void, ReadError> read_struct(const Node& n, std::string_view name, std::span<Field> fields,
                                           size_t min_elements);

template <class F>
using RecordOf = typename std::invoke_result_t<F, const Node&>::value_type;

// What `read` gives, or the reader's text on a fault (with the place when the value came from
// text).
template <class F>
Result<RecordOf<F>> read_record(const Node& n, F read) {
    auto v = read(n);
    if (!v) return fail(v.error().text());
    return std::move(*v);
}

template <class F>
Result<RecordOf<F>> read_record_text(std::string_view text, F read) {
    auto n = parse_tree(text);
    if (!n) return fail(n.error().text());
    return read_record(*n, read);
}

}  // namespace corvesta::jsonx
