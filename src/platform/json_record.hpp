// The strict record reader: a JSON tree that remembers where each value stood, values read from it
// by their type and records by their fields (backend answers, files, interface arguments); any
// thread.
//
// parse_strict refuses a repeated key anywhere, but the build record keeps the last value of a
// repeated key inside its free-form members and refuses it only among its own fields. This tree
// keeps every member in order so each reader decides. A value parsed already (from_json) reads
// the same way, with no places known.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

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

// An already parsed value (no places known); nesting deeper than kMaxDepth is refused.
RR<Node> from_json(const json& v);
// The value as a json tree: object keys sorted, a repeated key keeps its last value.
json to_json(const Node& n);

// How a value shows up in a type error: "string \"a\"", "integer `5`", "floating point `7.0`"
// (a number shows as written; one from a parsed value as describe(const json&) shows it).
std::string describe(const Node& n);
ReadError invalid_type(const Node& n, std::string_view expected);
// The same texts for a value already parsed: "sequence", "map", or as from_json(v) shows.
std::string describe(const json& v);
std::string invalid_type(const json& v, std::string_view expected);

RR<std::string> read_string(const Node& n);
RR<bool> read_bool(const Node& n);
RR<double> read_f64(const Node& n);

// An integer written without fraction or exponent that fits T; faults name T as "u32", "i64"...
template <class T>
RR<T> read_int(const Node& n);

template <class F>
using ReadOf = typename std::invoke_result_t<F, const Node&>::value_type;

// A list whose items `read` gives.
template <class F>
RR<std::vector<ReadOf<F>>> read_list(const Node& n, F read) {
    if (n.type != Node::Type::Array) return std::unexpected(invalid_type(n, "a sequence"));
    std::vector<ReadOf<F>> out;
    out.reserve(n.items.size());
    for (const auto& e : n.items) {
        out.push_back(CV_TRY(read(e)));
    }
    return out;
}

// A map whose values `read` gives; a key written twice keeps its later value.
template <class F>
RR<std::map<std::string, ReadOf<F>>> read_map(const Node& n, F read) {
    if (n.type != Node::Type::Object) return std::unexpected(invalid_type(n, "a map"));
    std::map<std::string, ReadOf<F>> out;
    for (const auto& [key, value] : n.members) {
        out[key] = CV_TRY(read(value));
    }
    return out;
}

// `read` with `context` before its fault text ("`url`: invalid type: …").
template <class F>
auto prefixed(std::string context, F read) {
    return [context = std::move(context), read](const Node& n) -> RR<ReadOf<F>> {
        auto v = read(n);
        if (!v) return read_fail(context + v.error().message, v.error().at);
        return v;
    };
}

namespace detail {
template <class T>
struct Shape {
    static constexpr bool optional = false, list = false, map = false;
};
template <class T>
struct Shape<std::optional<T>> {
    static constexpr bool optional = true, list = false, map = false;
    using item = T;
};
template <class T>
struct Shape<std::vector<T>> {
    static constexpr bool optional = false, list = true, map = false;
    using item = T;
};
template <class T>
struct Shape<std::map<std::string, T>> {
    static constexpr bool optional = false, list = false, map = true;
    using item = T;
};
}  // namespace detail

// A value read by its type: text, boolean, integer, f64, a free json value, and optional (null
// is none), list and map of those.
template <class T>
RR<T> read_as(const Node& n) {
    using S = detail::Shape<T>;
    if constexpr (std::is_same_v<T, std::string>) {
        return read_string(n);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(n);
    } else if constexpr (std::is_integral_v<T>) {
        return read_int<T>(n);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_f64(n);
    } else if constexpr (std::is_same_v<T, json>) {
        return to_json(n);
    } else if constexpr (S::optional) {
        if (n.type == Node::Type::Null) return T{};
        return T(CV_TRY(read_as<typename S::item>(n)));
    } else if constexpr (S::list) {
        return read_list(n, read_as<typename S::item>);
    } else if constexpr (S::map) {
        return read_map(n, read_as<typename S::item>);
    } else {
        static_assert(sizeof(T) == 0, "no reader for this type: give one");
    }
}

// A value already parsed, read by its type; the fault as text.
template <class T>
Result<T> read_value(const json& v) {
    auto n = from_json(v);
    if (!n) return fail(std::move(n.error().message));
    auto r = read_as<T>(*n);
    if (!r) return fail(std::move(r.error().message));
    return std::move(*r);
}

// The reader of one record: bind each field to where its value goes, then read. A record is an
// object (unknown keys skipped, a field given twice refused, the first missing required field in
// binding order reported) or, where allowed, an array of its fields in binding order. Fields are
// read in the order the text gives them, so the first fault in the text is the one reported. A
// field left out keeps what its slot holds.
class Record {
  public:
    // Where given, the record may also come as an array of at least `array_at_least` of its
    // fields. An array too long is "expected fewer elements in array", or with
    // `long_array_as_short` told as one too short ("expected struct X with N elements").
    struct ArrayForm {
        size_t array_at_least = 0;
        bool long_array_as_short = false;
    };

    // `name` is how faults name the record: "struct FileEntry".
    explicit Record(std::string_view name) : name_(name) {}
    Record(std::string_view name, ArrayForm array) : name_(name), array_(array) {}

    // Each field is read by its slot's type, or by `read` where one is given.
    template <class T>
    using Default = RR<T> (*)(const Node&);

    // A field that must be there.
    template <class T, class F = Default<T>>
    Record& req(std::string_view key, T& slot, F read = &read_as<T>) {
        return bind(key, true, slot, std::move(read));
    }
    // A field that may be left out.
    template <class T, class F = Default<T>>
    Record& opt(std::string_view key, T& slot, F read = &read_as<T>) {
        return bind(key, false, slot, std::move(read));
    }
    // A field that may be left out or null; either way the slot keeps what it holds.
    template <class T, class F = Default<T>>
    Record& nullable(std::string_view key, T& slot, F read = &read_as<T>) {
        return bind(key, false, slot, std::move(read), true);
    }

    std::expected<void, ReadError> read(const Node& n) const;
    // A value already parsed; the fault as text.
    Status read(const json& v) const;

  private:
    using Reader = std::function<std::expected<void, ReadError>(const Node&)>;
    struct Field {
        std::string_view key;
        bool required;
        Reader read;
    };

    // A slot std::optional<T> read by a reader of T takes null as none.
    template <class T, class F>
    Record& bind(std::string_view key, bool required, T& slot, F read, bool null_keeps = false) {
        auto store = [&slot, read, null_keeps](const Node& n) -> std::expected<void, ReadError> {
            if (null_keeps && n.type == Node::Type::Null) return {};
            if constexpr (detail::Shape<T>::optional && !std::is_same_v<ReadOf<F>, T>) {
                if (n.type == Node::Type::Null) {
                    slot.reset();
                    return {};
                }
            }
            slot = CV_TRY(read(n));
            return {};
        };
        fields_.push_back({key, required, std::move(store)});
        return *this;
    }

    std::string_view name_;
    std::optional<ArrayForm> array_;
    std::vector<Field> fields_;
};

// What `read` gives, or the reader's text on a fault (with the place when the value came from
// text).
template <class F>
Result<ReadOf<F>> read_record(const Node& n, F read) {
    auto v = read(n);
    if (!v) return fail(v.error().text());
    return std::move(*v);
}

template <class F>
Result<ReadOf<F>> read_record(const json& v, F read) {
    auto n = from_json(v);
    if (!n) return fail(n.error().text());
    return read_record(*n, read);
}

template <class F>
Result<ReadOf<F>> read_record_text(std::string_view text, F read) {
    auto n = parse_tree(text);
    if (!n) return fail(n.error().text());
    return read_record(*n, read);
}

}  // namespace corvesta::jsonx
