#include <gtest/gtest.h>

#include "platform/json_record.hpp"

using namespace corvesta;

namespace {

struct Pair {
    std::string name;
    std::optional<double> weight;
};

jsonx::RR<Pair> read_pair(const jsonx::Node& n) {
    Pair p;
    jsonx::Field fields[] = {
        {"name", jsonx::into(p.name, jsonx::read_string), {}},
        {"weight", jsonx::into_opt(p.weight, jsonx::read_f64), [&] { p.weight.reset(); }},
    };
    CV_TRY_VOID(jsonx::read_struct(n, "struct Pair", fields, 1));
    return p;
}

}  // namespace

// The same record read from text (places and literals known) and from a parsed value.
TEST(RecordReader, TextAndParsedValueReadAlike) {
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
        auto v = jsonx::read_record(jsonx::from_json(json::parse(c.text)), read_pair);
        EXPECT_EQ(v ? "" : v.error(), c.from_value) << c.text;
        if (t && v) {
            EXPECT_EQ(t->weight, v->weight) << c.text;
        }
    }
    EXPECT_EQ(jsonx::describe(json(3.0)), "floating point `3`");
    EXPECT_EQ(jsonx::describe(json::array()), "sequence");
}

TEST(RecordReader, ParsedNumbersKeepTheirKind) {
    for (const json& v : {json(7.0), json(7), json(-7), json(0.25), json(18446744073709551615u)}) {
        json back = jsonx::to_json(jsonx::from_json(v));
        EXPECT_EQ(back.is_number_float(), v.is_number_float()) << v;
        EXPECT_EQ(back, v);
    }
    auto n = jsonx::parse_tree("[7.0, 7, 1e2]");
    ASSERT_TRUE(n);
    EXPECT_EQ(jsonx::to_json(*n).dump(), "[7.0,7,100.0]");
    EXPECT_EQ(jsonx::read_i64(n->items[0]).error().message,
              "invalid type: floating point `7.0`, expected i64");
    EXPECT_EQ(*jsonx::read_f64(n->items[1]), 7.0);
}
