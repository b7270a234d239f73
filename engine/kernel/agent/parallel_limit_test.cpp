/*
 * Pins down how a variable's value becomes a parallel limit, how the engine setting is bounded,
 * and that only a variable that is set becomes a setting.
 */
#include "engine/kernel/agent/parallel_limit.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace nimbrell {
namespace {

TEST(ParallelLimitTest, ReadsADecimalCountAndFallsBackToFour) {
    struct Case {
        std::optional<std::string_view> value;
        std::size_t limit;
    };
    // Anything other than an optional plus and digits gives 4. Leading zeros are allowed, the
    // largest 64-bit value saturates to SIZE_MAX and one above it falls back. The split literal
    // keeps the 8 out of the hex escape, and the invalid UTF-8 byte makes the whole value fall
    // back.
    Case const cases[] = {
        {std::nullopt, 4},
        {"", 4},
        {"8", 8},
        {"+8", 8},
        {"0", 4},
        {"-1", 4},
        {" 8", 4},
        {"8 ", 4},
        {"abc", 4},
        {"+", 4},
        {"1000", 1000},
        {"00012", 12},
        {"18446744073709551615", SIZE_MAX},
        {"18446744073709551616", 4},
        {"\xff"
         "8",
         4},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(engine::parse_parallel_limit(c.value), c.limit) << "value: " << c.value.value_or("(unset)");
    }
}

TEST(ParallelLimitTest, TheEngineSettingAndTheCeilingBoundTheLimit) {
    EXPECT_EQ(engine::effective_parallel_limit(0), 1u);
    EXPECT_EQ(engine::effective_parallel_limit(8), 8u);
    EXPECT_EQ(engine::effective_parallel_limit(1000), 256u);
    EXPECT_EQ(engine::effective_parallel_limit(engine::parse_parallel_limit("1000")), 256u);
    EXPECT_EQ(engine::effective_parallel_limit(std::nullopt), 4u);
}

TEST(ParallelLimitTest, OnlyAVariableThatIsSetBecomesASetting) {
    EXPECT_EQ(engine::parallel_limit_setting(std::nullopt), std::nullopt);
    EXPECT_EQ(engine::parallel_limit_setting("8"), std::optional<std::size_t>(8));
    // A set but malformed variable still becomes a setting, the default 4, rather than none.
    EXPECT_EQ(engine::parallel_limit_setting("junk"), std::optional<std::size_t>(4));
}

} // namespace
} // namespace nimbrell
