/*
 * Checks how Args reads typed values from a JSON object and words its errors.
 */
#include <gtest/gtest.h>

#include "core/args.hpp"

using namespace corvesta;

TEST(Args, ReaderTexts) {
    json a = {{"accessToken", 5}, {"name", "x"}, {"none", nullptr}, {"ram", 4096}, {"slugs", {"a", 1}}};
    Args args(a, "list_profiles");
    EXPECT_EQ(args.opt_text("accessToken").error(),
              "invalid args `accessToken` for command `list_profiles`: invalid type: integer `5`, expected a "
              "string");
    EXPECT_EQ(args.text("password").error(), "command list_profiles missing required key password");
    // Null and absent both read as success holding no value.
    EXPECT_EQ(*args.opt_text("none"), std::nullopt);
    EXPECT_EQ(*args.opt_text("absent"), std::nullopt);
    // The first star opens the read result, the second the optional inside it.
    EXPECT_EQ(**args.opt_integer<uint32_t>("ram"), 4096u);
    // One element that is not a string refuses the whole list.
    EXPECT_FALSE(args.text_list("slugs"));
    // A required text given as null is the wrong type, not a missing key.
    EXPECT_EQ(args.text("none").error(),
              "invalid args `none` for command `list_profiles`: invalid type: null, expected a string");
}
