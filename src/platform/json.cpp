#include "platform/json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace corvesta::jsonx {

Result<json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> duplicate;
    auto cb = [&](int, json::parse_event_t ev, json& parsed) -> bool {
        switch (ev) {
            case json::parse_event_t::object_start:
                seen.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case json::parse_event_t::key:
                if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default:
                break;
        }
        return true;
    };
    json out = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (out.is_discarded()) {
        // Let the exception path produce the reader's own description of the fault.
        try {
            json probe = json::parse(text.begin(), text.end());
            (void)probe;
        } catch (const json::exception& e) {
            return fail(e.what());
        }
        return fail("invalid JSON");
    }
    if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
    return out;
}

std::optional<json> parse_lenient(std::string_view text) {
    json out = json::parse(text.begin(), text.end(), nullptr, false);
    if (out.is_discarded()) return std::nullopt;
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
