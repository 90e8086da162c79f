/*
 * Checks the exact faults of strict parsing and typed reading, the refusal of raw NUL bytes by
 * three parsers, and the text form of values that hold bytes. Inputs are literals, and the tests
 * share no state.
 */
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/json_record.hpp"

using namespace corvesta;

TEST(StrictJson, FaultsNameTheField) {
    EXPECT_EQ(jsonx::parse_strict(R"({"a":1,"b":{"c":1,"c":2}})").error(), "duplicate field `c`");
    EXPECT_TRUE(jsonx::parse_strict(R"({"a":{"c":1},"b":{"c":2}})"));  // same key in two objects
    EXPECT_FALSE(jsonx::parse_strict(R"({"a":1} x)"));
    EXPECT_FALSE(jsonx::parse_strict(""));

    json v = json::parse(R"({"n":1.0,"e":1e3,"neg":-1,"big":4294967296,"ok":7,"s":"x","nul":null})");
    // A type fault and a range fault read differently: 1.0 and 1e3 are floats and so the wrong
    // type, whole or not, while -1 and 4294967296 (one past the largest uint32_t) are integers
    // with a value that does not fit.
    EXPECT_EQ(jsonx::read_value<uint32_t>(v["n"]).error(), "invalid type: floating point `1`, expected u32");
    EXPECT_FALSE(jsonx::read_value<uint32_t>(v["e"]));
    EXPECT_EQ(jsonx::read_value<uint32_t>(v["neg"]).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(jsonx::read_value<uint32_t>(v["big"]).error(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(*jsonx::read_value<uint32_t>(v["ok"]), 7u);
    EXPECT_EQ(jsonx::read_value<std::string>(v["ok"]).error(),
              "invalid type: integer `7`, expected a string");
    std::string text;
    std::optional<std::string> none = "set";
    EXPECT_EQ(jsonx::Record("struct Record").req("missing", text).read(v).error(), "missing field `missing`");
    // The optional starts out set, so the check below proves that null cleared it.
    EXPECT_TRUE(jsonx::Record("struct Record").opt("nul", none).read(v));
    EXPECT_EQ(none, std::nullopt);
    // This record was not given array_at_least, so even an empty array is the wrong type and not a
    // wrong length.
    EXPECT_EQ(jsonx::Record("struct Record").req("s", text).read(json::array()).error(),
              "invalid type: sequence, expected struct Record");
}

// A NUL byte ends nothing: the text around it is not one JSON value, for either reader, as for
// the record reader.
TEST(StrictJson, ANulByteIsRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of each literal; built from a plain C string, the text
    // would end at its first NUL and the cases would test nothing.
    const std::string cases[] = {
        "{\"a\":1}\0{\"b\":2}"s,
        "123\0"s,  // a number then a NUL, as the public conformance suite has it
        "{\"a\":1}\0"s,
        "\0"s,
        "[\"a\0b\"]"s,
        " \0 {}"s,
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(jsonx::parse_strict(text)) << testing::PrintToString(text);
        EXPECT_FALSE(jsonx::parse_lenient(text)) << testing::PrintToString(text);
        EXPECT_FALSE(jsonx::parse_tree(text)) << testing::PrintToString(text);
    }
    // The first object takes 7 bytes, so the NUL is byte 8.
    EXPECT_EQ(jsonx::parse_strict("{\"a\":1}\0{\"b\":2}"s).error(),
              "[json.exception.parse_error.101] parse error at byte 8: NUL byte in the text");
    // An escaped NUL inside a string is a character like any other.
    EXPECT_EQ(jsonx::parse_strict(R"(["a\u0000b"])")->at(0), "a\0b"s);
    EXPECT_EQ(jsonx::parse_lenient(R"(["a\u0000b"])")->at(0), "a\0b"s);
}

TEST(WireText, ByteAnswersTravelAsByteLists) {
    EXPECT_EQ(jsonx::wire_text(json::binary({137, 80, 0, 255})), "[137,80,0,255]");
    EXPECT_EQ(jsonx::wire_text(json::binary({})), "[]");
    // Bytes are turned into number lists at any depth shown here, also under an object key.
    EXPECT_EQ(jsonx::wire_text(json{{"a", json::binary({1})}, {"b", "x"}}), R"({"a":[1],"b":"x"})");
    // Keys come out sorted, not in the order they were given.
    EXPECT_EQ(jsonx::wire_text(json{{"b", {1, 2}}, {"a", nullptr}}), R"({"a":null,"b":[1,2]})");
}
