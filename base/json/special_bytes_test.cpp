#include "base/json/special_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::json {
namespace {

TEST(SpecialBytes, ExactlyQuoteBackslashAndControlBytes) {
    for (unsigned c = 0; c < 256; ++c) {
        bool const expected = c < 0x20 || c == '"' || c == '\\';
        EXPECT_EQ(is_string_special(static_cast<unsigned char>(c)), expected) << c;
    }
}

// Every place of the first special byte, inside a block, at its edges and in the tail after the
// last whole block, with non-ASCII bytes before it, after it or nowhere.
TEST(SpecialBytes, FindsTheFirstSpecialByteAndHighBytesBeforeIt) {
    for (char const special : {'"', '\\', '\0', '\n', '\x1F'}) {
        for (std::size_t at = 0; at < 40; ++at) {
            for (int high : {-1, 0, 1}) { // a byte of 0x80 or above: just before `at`, none, just after
                std::string text(41, 'a');
                text[at] = special;
                if (high < 0 && at > 0) text[at - 1] = '\xC3';
                if (high > 0) text[at + 1] = '\xA9';
                text += "\x7F\x20\""; // bytes next to the special ranges, then a second special one

                bool saw_high = false;
                char const* found = find_string_special(text.data(), text.data() + text.size(), saw_high);
                EXPECT_EQ(static_cast<std::size_t>(found - text.data()), at)
                    << "special " << int(special) << " at " << at << " high " << high;
                EXPECT_EQ(saw_high, high < 0 && at > 0) << "special " << int(special) << " at " << at;
            }
        }
    }
}

TEST(SpecialBytes, TextWithoutSpecialBytesIsPassedWhole) {
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 33u}) {
        std::string const text(size, '\x7F');
        bool saw_high = false;
        char const* found = find_string_special(text.data(), text.data() + text.size(), saw_high);
        EXPECT_EQ(found, text.data() + text.size());
        EXPECT_FALSE(saw_high);
        std::string const high(size, '\xE4');
        EXPECT_EQ(find_string_special(high.data(), high.data() + high.size(), saw_high), high.data() + high.size());
        EXPECT_EQ(saw_high, size > 0);
    }
}

} // namespace
} // namespace korvane::json
