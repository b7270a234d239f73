#include "engine/capabilities/provider/text_excerpt.hpp"

#include <gtest/gtest.h>

namespace nimbrell::provider {
namespace {

// The texts are built by appending: g++ 12 warns wrongly about the bounds of long concatenated
// temporaries here.
std::string text_of(std::size_t count, std::string_view tail) {
    std::string text(count, 'a');
    text.append(tail);
    return text;
}

TEST(CutText, KeepsCharactersWhole) {
    std::string const exact(2048, 'a');
    EXPECT_EQ(cut_text_2048(exact), exact);
    EXPECT_EQ(cut_text_2048(text_of(2048, "b")), text_of(2048, "…"));
    // "é" (two bytes) straddling byte 2048 moves the cut back to its start.
    EXPECT_EQ(cut_text_2048(text_of(2047, "éz")), text_of(2047, "…"));
}

} // namespace
} // namespace nimbrell::provider
