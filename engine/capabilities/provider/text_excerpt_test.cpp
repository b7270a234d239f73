#include "engine/capabilities/provider/text_excerpt.hpp"

#include <gtest/gtest.h>

namespace nimbrell::provider {
namespace {

TEST(CutText, KeepsCharactersWhole) {
    std::string const exact(2048, 'a');
    EXPECT_EQ(cut_text_2048(exact), exact);
    std::string const one_over = std::string(2048, 'a') + "b";
    EXPECT_EQ(cut_text_2048(one_over), exact + "…");
    // "é" (two bytes) straddling byte 2048 moves the cut back to its start.
    std::string const straddle = std::string(2047, 'a') + "é" + "z";
    EXPECT_EQ(cut_text_2048(straddle), std::string(2047, 'a') + "…");
}

} // namespace
} // namespace nimbrell::provider
