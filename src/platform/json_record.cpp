/*
 * Reads JSON text into a tree of Nodes that remember where each value ended, and fills records
 * from such trees with errors that name the place. Parser turns text into Nodes, while from_json
 * builds the same tree from an already parsed json value, without positions. Record::read then
 * matches a Node against its list of fields, whose readers can use read_string, read_bool,
 * read_int and read_f64. Failures travel as a ReadError with a message and a location, and the
 * first one ends the work. Both ways of building a tree refuse nesting beyond kMaxDepth, which
 * bounds the recursion in to_json.
 */
#include "platform/json_record.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace corvesta::jsonx {

namespace {

// Recursive descent over a borrowed text, with one method for each kind of value. Characters are
// consumed through take(), or in string() by a run that adjusts the column itself, so that line_
// and col_ stay in step with i_. Most faults are reported after consuming the offending character,
// which makes here() point at it.
class Parser {
  public:
    explicit Parser(std::string_view t) : t_(t) {}

    // Anything but whitespace after the value is a fault. For "12 x" the x is still unread when
    // the fault is found, so here_next() gives column 4.
    RR<Node> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        if (i_ < t_.size()) return read_fail("trailing characters", here_next());
        return v;
    }

  private:
    // The place of the last character consumed.
    Loc here() const { return {line_, col_}; }
    // The place of the next character (for faults found before consuming it).
    Loc here_next() const { return {line_, col_ + 1}; }

    bool eof() const { return i_ >= t_.size(); }
    // Neither peek() nor take() checks the bounds; callers test eof() first or already know that a
    // character is there.
    char peek() const { return t_[i_]; }
    // Columns count bytes and start at 1 for the first byte of a line; a line end itself has
    // column 0 of the new line. A two-byte UTF-8 character therefore advances the column by 2.
    char take() {
        char c = t_[i_++];
        if (c == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        return c;
    }
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) take();
    }

    // `depth` counts the arrays and objects around the value.
    RR<Node> value(int depth) {
        if (eof()) return read_fail("EOF while parsing a value", here());
        char c = peek();
        Node n;
        switch (c) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"': {
                n.type = Node::Type::String;
                n.text = CV_TRY(string());
                n.end = here();
                return n;
            }
            case 't':
            case 'f':
            case 'n': {
                // The first letter alone picks the word, and the loop then checks every letter,
                // the first included. "nul" ends in an EOF fault, while "nux" fails at the x.
                std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                for (char w : word) {
                    if (eof()) return read_fail("EOF while parsing a value", here());
                    if (peek() != w) {
                        take();
                        return read_fail("expected ident", here());
                    }
                    take();
                }
                n.type = c == 'n' ? Node::Type::Null : Node::Type::Bool;
                n.boolean = c == 't';
                n.end = here();
                return n;
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                take();
                return read_fail("expected value", here());
        }
    }

    // Checks the JSON number grammar but computes no value: the literal's text is kept, so large
    // integers lose no digits before the target type is known. What follows the number is left to
    // the caller, so "12x" fails as trailing characters, not as a bad number.
    RR<Node> number() {
        size_t start = i_;
        auto digits = [&] {
            size_t k = 0;
            while (!eof() && peek() >= '0' && peek() <= '9') take(), ++k;
            return k;
        };
        if (peek() == '-') take();
        if (eof()) return read_fail("EOF while parsing a value", here());
        // A leading zero must stand alone before the fraction or exponent: "0.5" passes and "01"
        // is refused at the 1.
        if (peek() == '0') {
            take();
            if (!eof() && peek() >= '0' && peek() <= '9') {
                take();
                return read_fail("invalid number", here());
            }
        } else if (digits() == 0) {
            if (!eof()) take();
            return read_fail("invalid number", here());
        }
        if (!eof() && peek() == '.') {
            take();
            if (digits() == 0) {
                if (!eof()) take();
                return read_fail("invalid number", here());
            }
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            take();
            if (!eof() && (peek() == '+' || peek() == '-')) take();
            if (digits() == 0) {
                if (!eof()) take();
                return read_fail("invalid number", here());
            }
        }
        Node n;
        n.type = Node::Type::Number;
        n.text = std::string(t_.substr(start, i_ - start));
        // The spelling decides, not the value: 100 is integral, while 1e2 and 100.0 are not and
        // will be refused by read_int.
        n.integral = n.text.find_first_of(".eE") == std::string::npos;
        n.end = here();
        return n;
    }

    RR<uint32_t> hex4() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return read_fail("EOF while parsing a string", here());
            char c = take();
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return read_fail("invalid escape", here());
        }
        return v;
    }

    // Expects the opening quote to be next and returns the decoded content without quotes. Used
    // for keys as well as string values.
    RR<std::string> string() {
        take();  // the opening quote
        std::string out;
        for (;;) {
            // A run of plain characters at once (it holds no line end: those are control characters).
            size_t run = i_;
            while (run < t_.size() && t_[run] != '"' && t_[run] != '\\' &&
                   static_cast<unsigned char>(t_[run]) >= 0x20)
                ++run;
            out.append(t_.substr(i_, run - i_));
            // The run bypasses take(), so the column is advanced by hand; the line needs no change
            // because a raw line end stops the run.
            col_ += run - i_;
            i_ = run;
            if (eof()) return read_fail("EOF while parsing a string", here());
            char c = take();
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return read_fail("control character (\\u0000-\\u001F) found while parsing a string", here());
            if (c != '\\') {
                out += c;
                continue;
            }
            if (eof()) return read_fail("EOF while parsing a string", here());
            char e = take();
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = CV_TRY(hex4());
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
                            take(), take();
                            auto lo = CV_TRY(hex4());
                            if (lo < 0xDC00 || lo > 0xDFFF)
                                return read_fail("lone leading surrogate in hex escape", here());
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            return read_fail("lone leading surrogate in hex escape", here());
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return read_fail("lone trailing surrogate in hex escape", here());
                    }
                    text::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    return read_fail("invalid escape", here());
            }
        }
    }

    RR<Node> array(int depth) {
        // The outermost array or object has depth 0, so exactly kMaxDepth levels are accepted. The
        // check comes before the bracket is consumed, hence here_next().
        if (depth >= kMaxDepth) return read_fail("recursion limit exceeded", here_next());
        take();
        Node n;
        n.type = Node::Type::Array;
        skip_ws();
        if (!eof() && peek() == ']') {
            take();
            n.end = here();
            return n;
        }
        for (;;) {
            auto v = value(depth + 1);
            if (!v) return v;
            n.items.push_back(std::move(*v));
            skip_ws();
            if (eof()) return read_fail("EOF while parsing a list", here());
            char c = take();
            if (c == ']') break;
            if (c != ',') return read_fail("expected `,` or `]`", here());
            // Looks past the comma so that "[1,]" is reported as a trailing comma at column 4 and
            // not as a missing value.
            skip_ws();
            if (!eof() && peek() == ']') {
                take();
                return read_fail("trailing comma", here());
            }
        }
        n.end = here();
        return n;
    }

    // Members keep their order in the text and repeated keys are all kept; refusing duplicates is
    // left to Record::read, which knows the fields.
    RR<Node> object(int depth) {
        if (depth >= kMaxDepth) return read_fail("recursion limit exceeded", here_next());
        take();
        Node n;
        n.type = Node::Type::Object;
        skip_ws();
        if (!eof() && peek() == '}') {
            take();
            n.end = here();
            return n;
        }
        for (;;) {
            skip_ws();
            if (eof()) return read_fail("EOF while parsing an object", here());
            if (peek() != '"') {
                take();
                return read_fail("key must be a string", here());
            }
            auto k = CV_TRY(string());
            // Taken before the whitespace and the colon are consumed, so that a duplicate field is
            // reported at its key.
            Loc key_end = here();
            skip_ws();
            if (eof()) return read_fail("EOF while parsing an object", here());
            if (take() != ':') return read_fail("expected `:`", here());
            skip_ws();
            auto v = value(depth + 1);
            if (!v) return v;
            n.members.emplace_back(std::move(k), std::move(*v));
            // key_end runs parallel to members, and Record::read indexes both with the same
            // number.
            n.key_end.push_back(key_end);
            skip_ws();
            if (eof()) return read_fail("EOF while parsing an object", here());
            char c = take();
            if (c == '}') {
                // Records come by the thousand (a manifest's files): keep only what they hold.
                n.members.shrink_to_fit();
                n.key_end.shrink_to_fit();
                break;
            }
            if (c != ',') return read_fail("expected `,` or `}`", here());
            skip_ws();
            if (!eof() && peek() == '}') {
                take();
                return read_fail("trailing comma", here());
            }
        }
        n.end = here();
        return n;
    }

    // The text is borrowed, so it must stay alive while the parser runs.
    std::string_view t_;
    size_t i_ = 0;
    size_t line_ = 1, col_ = 0;
};

}  // namespace

// Tells how the number was written, not whether its value is whole; 7.0 answers false.
bool Node::is_integer_literal() const {
    return type == Type::Number && integral;
}

std::string ReadError::text() const {
    if (!at.known()) return message;
    return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

// The tree holds its own copies of keys, strings and number texts, so the input may go away once
// this returns.
RR<Node> parse_tree(std::string_view text) {
    return Parser(text).document();
}

namespace {

// One value's own content; an array or object gets its children's room reserved, so the nodes
// that later take them stay where they are.
void convert_scalar_or_shape(const json& v, Node& n) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            n.type = Node::Type::Null;
            break;
        case json::value_t::boolean:
            n.type = Node::Type::Bool;
            n.boolean = v.get<bool>();
            break;
        case json::value_t::number_integer:
            n.type = Node::Type::Number;
            n.integral = true;
            n.text = std::to_string(v.get<int64_t>());
            break;
        case json::value_t::number_unsigned:
            n.type = Node::Type::Number;
            n.integral = true;
            n.text = std::to_string(v.get<uint64_t>());
            break;
        case json::value_t::number_float:
            n.type = Node::Type::Number;
            // integral is not set here, because the text alone cannot tell: 7.0 is formatted as
            // "7" and would otherwise pass for an integer.
            n.text = fmt::format("{}", v.get<double>());
            break;
        case json::value_t::string:
            n.type = Node::Type::String;
            n.text = v.get<std::string>();
            break;
        case json::value_t::array:
        case json::value_t::binary:
            n.type = Node::Type::Array;
            // A binary value takes the array type but gets no items.
            if (v.is_array()) n.items.reserve(v.size());
            break;
        case json::value_t::object:
            n.type = Node::Type::Object;
            n.members.reserve(v.size());
            // There are no positions to record, but the vector must still match members in length
            // because Record::read indexes it.
            n.key_end.resize(v.size());
            break;
    }
}

}  // namespace

// Walks the value with a stack of its own, so a deep value costs heap, not the thread's stack.
RR<Node> from_json(const json& v) {
    // One array or object still being copied: its source, the node being filled and the next child
    // to take.
    struct Level {
        const json* source;
        Node* target;
        json::const_iterator next;
    };
    Node root;
    std::vector<Level> open;
    // Converts one value and, if it has children, opens a level for it. At most kMaxDepth levels
    // can be open at once, the same limit that Parser applies.
    auto enter = [&](const json& source, Node& target) -> std::expected<void, ReadError> {
        convert_scalar_or_shape(source, target);
        if (!source.is_structured()) return {};
        if (open.size() >= size_t(kMaxDepth)) return read_fail("recursion limit exceeded", Loc{});
        // target stays valid while its siblings are added, because convert_scalar_or_shape
        // reserved room for all children of the parent; growth of the parent's vector would leave
        // this pointer dangling.
        open.push_back({&source, &target, source.cbegin()});
        return {};
    };
    CV_TRY_VOID(enter(v, root));
    while (!open.empty()) {
        Level& top = open.back();
        if (top.next == top.source->cend()) {
            open.pop_back();
            continue;
        }
        // Advance before entering the child: enter may push onto open and move its levels, after
        // which top must not be used.
        auto it = top.next++;
        Node* child;
        if (top.source->is_object()) {
            top.target->members.emplace_back(it.key(), Node{});
            child = &top.target->members.back().second;
        } else {
            child = &top.target->items.emplace_back();
        }
        CV_TRY_VOID(enter(*it, *child));
    }
    return root;
}

// Recurses once per level of nesting. A key that occurs twice keeps its last value, since each
// assignment replaces the one before.
json to_json(const Node& n) {
    switch (n.type) {
        case Node::Type::Null:
            return nullptr;
        case Node::Type::Bool:
            return n.boolean;
        case Node::Type::Number: {
            // Parsing without exceptions gives a discarded value for text that is not a JSON
            // number, such as the "nan" that from_json writes for a NaN; that becomes null.
            json v = json::parse(n.text, nullptr, false);
            if (v.is_discarded()) return nullptr;
            // "7" read from a parsed 7.0 stays a floating point value.
            return n.integral ? v : json(v.get<double>());
        }
        case Node::Type::String:
            return n.text;
        case Node::Type::Array: {
            json a = json::array();
            for (const auto& e : n.items) a.push_back(to_json(e));
            return a;
        }
        case Node::Type::Object: {
            json o = json::object();
            for (const auto& [k, v] : n.members) o[k] = to_json(v);
            return o;
        }
    }
    return nullptr;
}

// Names the value found, for use in messages: scalars with their content, arrays and objects by
// kind only, so a message does not grow with the size of a container.
std::string describe(const Node& n) {
    switch (n.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return fmt::format("boolean `{}`", n.boolean);
        case Node::Type::Number:
            return n.is_integer_literal() ? fmt::format("integer `{}`", n.text)
                                          : fmt::format("floating point `{}`", n.text);
        case Node::Type::String:
            // Dumping through json adds the quotes and escapes, and the replace handler keeps
            // invalid UTF-8 from throwing while an error is being described.
            return fmt::format("string {}",
                               json(n.text).dump(-1, ' ', false, json::error_handler_t::replace));
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
    }
    return "value";
}

// The location is the end of the offending value. A string 5 bytes long with its quotes, at the
// start of the text, is reported at column 5.
ReadError invalid_type(const Node& n, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", describe(n), expected), n.end};
}

// Arrays and objects are answered at once, so from_json does not copy a whole tree just to name
// its kind.
std::string describe(const json& v) {
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    auto n = from_json(v);
    return n ? describe(*n) : "value";
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

RR<std::string> read_string(const Node& n) {
    if (n.type != Node::Type::String) return std::unexpected(invalid_type(n, "a string"));
    return n.text;
}

RR<bool> read_bool(const Node& n) {
    if (n.type != Node::Type::Bool) return std::unexpected(invalid_type(n, "a boolean"));
    return n.boolean;
}

// Converts the literal's text straight to T, so the range check is exact for each width. For
// uint8_t, 300 is an invalid value, while 5.0 is already an invalid type because of its spelling.
template <class T>
RR<T> read_int(const Node& n) {
    // The last branch stands for every type not listed, so a new instantiation below needs its own
    // name here or its messages would say i64.
    constexpr std::string_view name = std::is_same_v<T, uint8_t>    ? "u8"
                                      : std::is_same_v<T, uint16_t> ? "u16"
                                      : std::is_same_v<T, uint32_t> ? "u32"
                                      : std::is_same_v<T, uint64_t> ? "u64"
                                      : std::is_same_v<T, int32_t>  ? "i32"
                                                                    : "i64";
    if (!n.is_integer_literal()) return std::unexpected(invalid_type(n, name));
    std::string_view digits = n.text;
    // "-0" is zero, for unsigned targets too.
    if (std::is_unsigned_v<T> && digits.find_first_not_of("-0") == std::string_view::npos) digits = "0";
    T v{};
    // from_chars accepts no minus sign for unsigned types, so -5 fails for u32. The end pointer
    // must reach the end of the text, so a partly read number is refused too.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size())
        return read_fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, name), n.end);
    return v;
}

// The template's body is in this source file, so other sources can link only against the
// instantiations listed here.
template RR<uint8_t> read_int<uint8_t>(const Node&);
template RR<uint16_t> read_int<uint16_t>(const Node&);
template RR<uint32_t> read_int<uint32_t>(const Node&);
template RR<uint64_t> read_int<uint64_t>(const Node&);
template RR<int32_t> read_int<int32_t>(const Node&);
template RR<int64_t> read_int<int64_t>(const Node&);

// Integer literals are accepted as well: 7 reads as 7.0. A number outside the range of double,
// such as 1e400, is an invalid value.
RR<double> read_f64(const Node& n) {
    if (n.type != Node::Type::Number) return std::unexpected(invalid_type(n, "f64"));
    double v = 0;
    auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (ec != std::errc() || p != n.text.data() + n.text.size())
        return read_fail(fmt::format("invalid value: {}, expected f64", describe(n)), n.end);
    return v;
}

// Fills the fields from an object by name or, where array_ allows it, from an array by position.
// Fields read before a fault are not undone, so a caller should not use the target after a
// failure.
std::expected<void, ReadError> Record::read(const Node& n) const {
    if (n.type == Node::Type::Array && array_) {
        // Too few elements give the message with the expected count; too many give the same one or
        // the shorter one below, depending on long_array_as_short. With three fields and
        // array_at_least 2, arrays of 2 or 3 elements pass.
        if (n.items.size() < array_->array_at_least ||
            (array_->long_array_as_short && n.items.size() > fields_.size()))
            return read_fail(fmt::format("invalid length {}, expected {} with {} element{}", n.items.size(),
                                         name_, fields_.size(), fields_.size() == 1 ? "" : "s"),
                             n.end);
        if (n.items.size() > fields_.size())
            return read_fail(
                fmt::format("invalid length {}, expected fewer elements in array", n.items.size()), n.end);
        // When the array is shorter than the field list, the readers of the remaining fields are
        // not called; required is not consulted in this form.
        for (size_t i = 0; i < n.items.size(); ++i) CV_TRY_VOID(fields_[i].read(n.items[i]));
        return {};
    }
    if (n.type != Node::Type::Object) return std::unexpected(invalid_type(n, name_));
    std::vector<bool> seen(fields_.size(), false);
    // Members are taken in document order, so the first bad one is reported. A key that matches no
    // field is ignored, even when it is repeated.
    for (size_t m = 0; m < n.members.size(); ++m) {
        const auto& [key, value] = n.members[m];
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key != key) continue;
            if (seen[i]) return read_fail(fmt::format("duplicate field `{}`", key), n.key_end[m]);
            seen[i] = true;
            CV_TRY_VOID(fields_[i].read(value));
            break;
        }
    }
    // Runs after all members are read, so a bad value is reported before a missing field. The
    // reader of an absent optional field is not called.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (!seen[i] && fields_[i].required)
            return read_fail(fmt::format("missing field `{}`", fields_[i].key), n.end);
    return {};
}

// Returns the bare message because nodes made by from_json carry no line or column.
Status Record::read(const json& v) const {
    auto n = from_json(v);
    if (!n) return fail(std::move(n.error().message));
    auto r = read(*n);
    if (!r) return fail(std::move(r.error().message));
    return {};
}

}  // namespace corvesta::jsonx
