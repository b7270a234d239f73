/*
 * A table test of resolve_tool_loop_thresholds over unset, zero, small, signed, padded,
 * repeated-sign and 32-bit-boundary texts.
 */
#include "engine/review/review_config.hpp"

#include <gtest/gtest.h>

namespace nimbrell::config {
namespace {

using Pair = std::optional<ToolLoopThresholds>;

Pair pair(std::uint32_t warn, std::uint32_t stop) {
    ToolLoopThresholds thresholds;
    thresholds.warn_at = warn;
    thresholds.stop_at = stop;
    return thresholds;
}

TEST(ToolLoopThresholds, ResolvedFromTheTwoTexts) {
    using Text = std::optional<std::string_view>;
    struct Case {
        Text warning;
        Text stop;
        Pair expected;
    };
    // Stop '2' falls back to 5, and warning '4' then fits below it. '4294967296' overflows 32 bits
    // and counts as unset, while '4294967295' is kept as the stop, with the default warning 3.
    Case const cases[] = {
        {std::nullopt, std::nullopt, pair(3, 5)},
        {"4", "0", std::nullopt},
        {std::nullopt, "+0", std::nullopt},
        {std::nullopt, "00", std::nullopt},
        {std::nullopt, "2", pair(3, 5)},
        {std::nullopt, "1", pair(3, 5)},
        {std::nullopt, "-1", pair(3, 5)},
        {std::nullopt, "abc", pair(3, 5)},
        {std::nullopt, "   ", pair(3, 5)},
        {"4", "2", pair(4, 5)},
        {std::nullopt, "3", pair(2, 3)},
        {"2", "3", pair(2, 3)},
        {"3", "3", pair(2, 3)},
        {"7", " 8 ", pair(7, 8)},
        {"8", "8", pair(3, 8)},
        {"1", "8", pair(3, 8)},
        {"++4", "8", pair(3, 8)},
        {std::nullopt, "4294967296", pair(3, 5)},
        {std::nullopt, "4294967295", pair(3, 4294967295u)},
        {" +6 ", "\t+9\n", pair(6, 9)},
    };
    for (Case const& c : cases)
        EXPECT_EQ(resolve_tool_loop_thresholds(c.warning, c.stop), c.expected)
            << c.warning.value_or("<unset>") << " / " << c.stop.value_or("<unset>");
}

} // namespace
} // namespace nimbrell::config
