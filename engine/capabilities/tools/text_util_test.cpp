/*
 * Checks split_nul_list on doubled, leading and trailing NULs, on empty input, on input without a
 * NUL and on an invalid byte.
 */
#include "engine/capabilities/tools/text_util.hpp"

#include <gtest/gtest.h>

namespace nimbrell::text_util {
namespace {

TEST(SplitNulList, PiecesBetweenNulBytes) {
    using List = std::vector<std::string>;
    EXPECT_EQ(split_nul_list(std::string("a.txt\0\0b.txt\0", 13)), (List{"a.txt", "b.txt"}));
    EXPECT_EQ(split_nul_list(std::string("\0", 1)), List{});
    EXPECT_EQ(split_nul_list(""), List{});
    EXPECT_EQ(split_nul_list("src/main.rs"), List{"src/main.rs"});
    // The invalid 0xFF byte comes back as U+FFFD in UTF-8.
    EXPECT_EQ(split_nul_list(std::string("\0bad\xFF\0", 6)), List{"bad\xEF\xBF\xBD"});
}

} // namespace
} // namespace nimbrell::text_util
