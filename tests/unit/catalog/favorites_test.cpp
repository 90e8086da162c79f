/*
 * Checks that a list of favourites loses malformed and repeated slugs, keeps the order given, and
 * stops at 256 entries.
 */
#include <gtest/gtest.h>

#include "commands/catalog/favorites.hpp"

using namespace corvesta;
using corvesta::catalog::normalize_favorites;

TEST(Favorites, NormalizeRule) {
    using List = std::vector<std::string>;
    // One slug at the longest accepted length and one a single byte over it.
    std::string b64(64, 'b'), b65(65, 'b');
    struct Case {
        std::string name;
        List given, want;
    } cases[] = {
        {"empty", {}, {}},
        {"duplicates and an overlong slug", {"a", "a", "a", b65}, {"a"}},
        {"64 bytes kept", {b64}, {b64}},
        {"letter case differs", {"Srv", "srv"}, {"Srv", "srv"}},
        {"blank, slash and others dropped", {"a b", "a/b", "", "ж", "x.y-z_1", "../up"}, {"x.y-z_1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_favorites(c.given), c.want) << c.name;

    List many;
    for (int i = 0; i < 300; ++i) many.push_back("s" + std::to_string(i));
    List kept = normalize_favorites(many);
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.front(), "s0");
    EXPECT_EQ(kept.back(), "s255");
    // The cap counts kept slugs: dropped ones in front do not use it up.
    List with_bad(10, "bad slug");
    with_bad.insert(with_bad.end(), many.begin(), many.end());
    // Ten bad slugs come first. If they counted towards the cap, the list would end at s245
    // instead of s255.
    EXPECT_EQ(normalize_favorites(with_bad).back(), "s255");
}
