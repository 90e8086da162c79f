/*
 * Runs the same JSON through the record reader by two routes, straight from text and from an
 * already parsed json value, and compares the exact fault texts. A fault read from text ends with
 * its line and column and quotes a number as it was written, while a parsed value has lost both.
 * Each case binds local variables to a Record first and then reads, so what those variables held
 * before the read matters to the checks.
 */
#include <gtest/gtest.h>

#include "platform/json_record.hpp"

using namespace corvesta;

namespace {

struct Pair {
    std::string name;
    std::optional<double> weight;
};

// The Record writes into p while it reads, so p has to outlive the read and goes back to the
// caller only after it succeeded. With array_at_least the record may also come as an array in
// field order: ["a",null] gives the name, then the weight.
jsonx::RR<Pair> read_pair(const jsonx::Node& n) {
    Pair p;
    jsonx::Record r("struct Pair", {.array_at_least = 1});
    r.req("name", p.name).opt("weight", p.weight);
    CV_TRY_VOID(r.read(n));
    return p;
}

}  // namespace

// The same record read from text (places and literals known) and from a parsed value.
TEST(RecordReader, TextAndParsedValueReadAlike) {
    // Columns count from 1 and point at the last character read. In {"weight":1.5} the missing
    // name is noticed at the closing brace, column 14; in {"name":3.0} the fault is at the end of
    // the number, column 11.
    struct Case {
        std::string text, from_text, from_value;  // an empty fault: the record reads
    } cases[] = {
        {R"({"name":"a","weight":2})", "", ""},
        {R"(["a",null])", "", ""},
        {R"({"weight":1.5})", "missing field `name` at line 1 column 14", "missing field `name`"},
        {R"({"name":"a","weight":"2"})", "invalid type: string \"2\", expected f64 at line 1 column 24",
         "invalid type: string \"2\", expected f64"},
        {R"({"name":3.0})", "invalid type: floating point `3.0`, expected a string at line 1 column 11",
         "invalid type: floating point `3`, expected a string"},
        {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2",
         "invalid length 0, expected struct Pair with 2 elements"},
        {R"(["a",1,2])", "invalid length 3, expected fewer elements in array at line 1 column 9",
         "invalid length 3, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct Pair at line 1 column 4",
         "invalid type: boolean `true`, expected struct Pair"},
    };
    for (const auto& c : cases) {
        auto t = jsonx::read_record_text(c.text, read_pair);
        EXPECT_EQ(t ? "" : t.error(), c.from_text) << c.text;
        auto v = jsonx::read_record(json::parse(c.text), read_pair);
        EXPECT_EQ(v ? "" : v.error(), c.from_value) << c.text;
        // The values are compared only when both routes read the record; the fault checks above
        // already cover the refused cases.
        if (t && v) {
            EXPECT_EQ(t->weight, v->weight) << c.text;
        }
    }
    EXPECT_EQ(jsonx::describe(json(3.0)), "floating point `3`");
    EXPECT_EQ(jsonx::describe(json::array()), "sequence");
}

TEST(RecordReader, ParsedNumbersKeepTheirKind) {
    // The last number is the largest uint64_t, which no signed 64-bit type holds. The kind is
    // checked apart from the value because json compares 7 and 7.0 as equal, so equality alone
    // would miss a float turned into an integer.
    for (const json& v : {json(7.0), json(7), json(-7), json(0.25), json(18446744073709551615u)}) {
        json back = jsonx::to_json(*jsonx::from_json(v));
        EXPECT_EQ(back.is_number_float(), v.is_number_float()) << v;
        EXPECT_EQ(back, v);
    }
    auto n = jsonx::parse_tree("[7.0, 7, 1e2]");
    ASSERT_TRUE(n);
    EXPECT_EQ(jsonx::to_json(*n).dump(), "[7.0,7,100.0]");
    // A float is refused for an integer target even when it is whole, while the integer 7 is
    // accepted as an f64 below.
    EXPECT_EQ(jsonx::read_int<int64_t>(n->items[0]).error().message,
              "invalid type: floating point `7.0`, expected i64");
    EXPECT_EQ(*jsonx::read_f64(n->items[1]), 7.0);
}

// Fields read in the order the text gives them, so the first fault in the text is the one told;
// null keeps a nullable field's value, and "-0" is a zero even where the target is unsigned.
TEST(RecordReader, FaultsComeInTextOrder) {
    struct Case {
        std::string text, fault;  // an empty fault: the record reads
    } cases[] = {
        {R"({"b":5,"a":"x"})", "invalid type: integer `5`, expected a string"},
        {R"({"b":"x"})", "missing field `a`"},
        {R"({"a":1,"z":{},"a":2})", "duplicate field `a`"},
        {R"({"a":1,"c":null,"b":null})", ""},
        {R"({"a":-0})", ""},
        {R"({"a":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"a":1,"c":"yes"})", "c: invalid type: string \"yes\", expected a boolean"},
        {R"([1])", "invalid type: sequence, expected struct Abc"},
    };
    for (const auto& c : cases) {
        // The starting values show what a read leaves alone: 9 must be overwritten even by "-0",
        // "kept" survives when b is absent, and flag stays true when c is null.
        uint64_t a = 9;
        std::optional<std::string> b = "kept";
        bool flag = true;
        jsonx::Record r("struct Abc");
        // The fields are declared a, b, c, yet {"b":5,"a":"x"} reports b, which comes first in the
        // text.
        r.req("a", a).opt("b", b).nullable("c", flag, jsonx::prefixed("c: ", jsonx::read_bool));
        auto n = jsonx::parse_tree(c.text);
        ASSERT_TRUE(n) << c.text;
        auto read = r.read(*n);
        EXPECT_EQ(read ? "" : read.error().message, c.fault) << c.text;
        if (read) {
            EXPECT_EQ(a, c.text == R"({"a":-0})" ? 0u : 1u);
            EXPECT_TRUE(flag) << c.text;
            // An optional field that is absent keeps its old value, but an explicit null clears
            // it.
            EXPECT_EQ(b, c.text.find("\"b\"") == std::string::npos ? std::optional<std::string>("kept")
                                                                   : std::nullopt);
        }
    }
    // A map keeps the later of a key given twice.
    auto m = jsonx::read_map(*jsonx::parse_tree(R"({"k":1,"k":2})"), jsonx::read_int<int32_t>);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("k"), 2);
}
