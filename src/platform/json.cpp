#include "platform/json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace corvesta::jsonx {

namespace {

// Builds the tree through nlohmann's SAX interface, so that nesting is counted as it is read and
// a document deeper than kMaxDepth is refused before any of its levels is built. The reader
// itself keeps its stack on the heap; the limit protects everything that later walks the value
// by recursion (conversion, comparison, writing).
class DepthLimitedBuilder {
  public:
    DepthLimitedBuilder(json& out, bool check_duplicates)
        : dom_(out, false), check_duplicates_(check_duplicates) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (check_duplicates_) seen_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(json::string_t& k) {
        if (check_duplicates_ && !seen_.empty() && !seen_.back().insert(k).second && !duplicate_)
            duplicate_ = k;
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        if (check_duplicates_ && !seen_.empty()) seen_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (!error_) error_ = e.what();
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& duplicate() const { return duplicate_; }

  private:
    bool enter() {
        if (++depth_ <= kMaxDepth) return true;
        error_ = fmt::format(
            "[json.exception.parse_error.101] parse error: recursion limit exceeded "
            "(more than {} nested levels)",
            kMaxDepth);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    bool check_duplicates_;
    int depth_ = 0;
    std::vector<std::set<std::string>> seen_;
    std::optional<std::string> duplicate_;
    std::optional<std::string> error_;
};

// The reader takes a NUL byte for the end of the input and would accept what came before it; no
// JSON text holds one (inside a string it must be escaped), so a text with one is refused.
std::optional<std::string> nul_byte_fault(std::string_view text) {
    size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return fmt::format("[json.exception.parse_error.101] parse error at byte {}: NUL byte in the text",
                       at + 1);
}

}  // namespace

Result<json> parse_strict(std::string_view text) {
    if (auto nul = nul_byte_fault(text)) return fail(std::move(*nul));
    json out;
    DepthLimitedBuilder b(out, true);
    bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
    if (!ok || b.error()) return fail(b.error().value_or("invalid JSON"));
    if (b.duplicate()) return fail(fmt::format("duplicate field `{}`", *b.duplicate()));
    return out;
}

std::optional<json> parse_lenient(std::string_view text) {
    if (nul_byte_fault(text)) return std::nullopt;
    json out;
    DepthLimitedBuilder b(out, false);
    bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
    if (!ok || b.error()) return std::nullopt;
    return out;
}

namespace {

bool holds_binary(const ojson& v) {
    if (v.is_binary()) return true;
    if (v.is_structured())
        for (const auto& e : v)
            if (holds_binary(e)) return true;
    return false;
}

void append_wire(std::string& out, const ojson& v) {
    if (v.is_binary()) {
        out += '[';
        bool first = true;
        for (uint8_t b : v.get_binary()) {
            if (!first) out += ',';
            first = false;
            out += std::to_string(unsigned(b));
        }
        out += ']';
    } else if (v.is_object() && holds_binary(v)) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (!first) out += ',';
            first = false;
            out += compact(ojson(k));
            out += ':';
            append_wire(out, e);
        }
        out += '}';
    } else if (v.is_array() && holds_binary(v)) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            append_wire(out, e);
        }
        out += ']';
    } else {
        out += compact(v);
    }
}

}  // namespace

std::string wire_text(const ojson& v) {
    if (!holds_binary(v)) return compact(v);
    std::string out;
    if (v.is_binary()) out.reserve(v.get_binary().size() * 4 + 2);
    append_wire(out, v);
    return out;
}

}  // namespace corvesta::jsonx
