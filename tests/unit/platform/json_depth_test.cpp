// Deep JSON: every reader counts nesting while it reads and refuses more than jsonx::kMaxDepth
// levels with its own parse fault, instead of running out of stack (this build has sanitizers,
// whose larger frames find a recursion sooner than the player's build would).
#include <gtest/gtest.h>

#include <functional>

#include "commands/account/yggdrasil.hpp"
#include "commands/catalog/profiles.hpp"
#include "commands/install/applied_manifest.hpp"
#include "commands/install/build_runtime.hpp"
#include "commands/install/manifest.hpp"
#include "commands/launch/early_window.hpp"
#include "commands/menu_engine/package.hpp"
#include "commands/update/record.hpp"
#include "platform/json_record.hpp"

using namespace corvesta;

namespace {

constexpr size_t kDeep = 100'000;

// `levels` arrays (or objects under the key "a") inside each other, inside `outer_key` of an
// object when one is given.
std::string nested_text(size_t levels, bool objects = false, const std::string& outer_key = "") {
    std::string open = objects ? R"({"a":)" : "[";
    std::string close = objects ? "}" : "]";
    std::string out;
    out.reserve(levels * open.size() + levels + outer_key.size() + 8);
    if (!outer_key.empty()) out += "{\"" + outer_key + "\":";
    for (size_t i = 0; i < levels; ++i) out += open;
    if (objects) out += "1";
    for (size_t i = 0; i < levels; ++i) out += close;
    if (!outer_key.empty()) out += "}";
    return out;
}

// The same nesting built in memory, one level at a time (no copy of the levels inside).
json nested_value(size_t levels) {
    json v = 1;
    for (size_t i = 0; i < levels; ++i) {
        json outer = json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

// An empty fault: the reader took the text.
using TextReader = std::function<std::string(const std::string&)>;

template <class T>
std::string fault_of(const Result<T>& r) {
    return r ? "" : r.error();
}

struct ReaderCase {
    const char* name;
    TextReader read;
};

std::vector<ReaderCase> text_readers() {
    return {
        {"parse_strict", [](const std::string& t) { return fault_of(jsonx::parse_strict(t)); }},
        {"parse_lenient",
         [](const std::string& t) { return jsonx::parse_lenient(t) ? "" : std::string("not JSON"); }},
        {"parse_tree",
         [](const std::string& t) {
             auto n = jsonx::parse_tree(t);
             return n ? "" : n.error().text();
         }},
        {"catalog", [](const std::string& t) { return fault_of(catalog::parse_catalog(t, "")); }},
        {"update record", [](const std::string& t) { return fault_of(update::parse_latest_manifest(t)); }},
        {"sign-in answer", [](const std::string& t) { return fault_of(account::read_auth_response(t)); }},
        {"build record", [](const std::string& t) { return fault_of(install::read_build_runtime(t)); }},
        {"manifest", [](const std::string& t) { return fault_of(install::parse_manifest_json(t)); }},
        {"applied manifest",
         [](const std::string& t) { return fault_of(install::parse_applied_manifest(t)); }},
        {"early-window state", [](const std::string& t) { return fault_of(launch::parse_state(t)); }},
        {"menu-engine package",
         [](const std::string& t) { return fault_of(menu_engine::parse_package_manifest(t)); }},
    };
}

}  // namespace

TEST(DeepJson, EveryTextReaderRefusesDeepNesting) {
    const std::string arrays = nested_text(kDeep);
    const std::string objects = nested_text(kDeep, true);
    const std::string inside_field = nested_text(kDeep, false, "files");
    for (const auto& r : text_readers()) {
        for (const std::string* text : {&arrays, &objects, &inside_field}) {
            std::string fault = r.read(*text);
            EXPECT_FALSE(fault.empty()) << r.name;
        }
    }
    // The parsers say why.
    EXPECT_EQ(jsonx::parse_strict(arrays).error(),
              "[json.exception.parse_error.101] parse error: recursion limit exceeded (more than 512 nested "
              "levels)");
    EXPECT_EQ(jsonx::parse_tree(objects).error().text(), "recursion limit exceeded at line 1 column 2561");
    EXPECT_EQ(install::parse_manifest_json(inside_field).error(),
              "recursion limit exceeded at line 1 column 521");
}

// One limit for all: the deepest nesting allowed passes each parser, one level more fails each.
TEST(DeepJson, OneLimitForEveryParser) {
    const std::string at_limit = nested_text(jsonx::kMaxDepth);
    const std::string past_limit = nested_text(jsonx::kMaxDepth + 1);
    const std::string objects_past = nested_text(jsonx::kMaxDepth + 1, true);
    auto parsers = text_readers();
    parsers.resize(3);
    for (const auto& r : parsers) {
        EXPECT_EQ(r.read(at_limit), "") << r.name;
        EXPECT_NE(r.read(past_limit), "") << r.name;
        EXPECT_NE(r.read(objects_past), "") << r.name;
    }
}

// A value already parsed, handed to the record reader, is walked without recursion and refused
// past the same limit.
TEST(DeepJson, ParsedValueReadersRefuseDeepNesting) {
    // Each deep value is built where it is used and moved, never copied: a copy recurses.
    auto holder_of = [](json v) {
        json h = json::object();
        h["list"] = std::move(v);
        return h;
    };
    std::vector<json> list;
    jsonx::Record r("struct Holder");
    r.opt("list", list);
    EXPECT_EQ(r.read(holder_of(nested_value(kDeep))).error(), "recursion limit exceeded");
    EXPECT_EQ(jsonx::read_value<json>(nested_value(kDeep)).error(), "recursion limit exceeded");
    EXPECT_EQ(install::build_runtime_from_json(holder_of(nested_value(kDeep))).error(),
              "recursion limit exceeded");
    json manifest = json::object();
    manifest["buildId"] = 1;
    manifest["files"] = json::array();
    manifest["files"].push_back(nested_value(kDeep));
    EXPECT_EQ(install::manifest_from_json(manifest).error(), "recursion limit exceeded");
    EXPECT_FALSE(jsonx::from_json(nested_value(kDeep)));

    const json at_limit = nested_value(jsonx::kMaxDepth);
    auto back = jsonx::read_value<json>(at_limit);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, at_limit);
    EXPECT_FALSE(jsonx::read_value<json>(nested_value(jsonx::kMaxDepth + 1)));
}
