/*
 * Checks TRY and TRY_ASSIGN in plain functions: parse fails on an empty string, and twice, check
 * and unbox pass on its value or its error, including a move-only std::unique_ptr.
 */
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::expected<int, std::string> parse(std::string const& s) {
    if (s.empty()) return std::unexpected(std::string("empty"));
    // The value is the string's length, so "abc" gives 3 and twice("abc") gives 6.
    return static_cast<int>(s.size());
}

std::expected<int, std::string> twice(std::string const& s) {
    TRY_ASSIGN(int n, parse(s));
    return n * 2;
}

std::expected<void, std::string> check(std::string const& s) {
    TRY(parse(s));
    return {};
}

// Move-only values must travel through TRY_ASSIGN without copies.
std::expected<std::unique_ptr<int>, std::string> boxed(bool ok) {
    if (!ok) return std::unexpected(std::string("no box"));
    return std::make_unique<int>(7);
}

std::expected<int, std::string> unbox(bool ok) {
    // `auto` deduces std::unique_ptr<int>, so this line compiles only because the macro moves the
    // value out.
    TRY_ASSIGN(auto box, boxed(ok));
    return *box;
}

} // namespace

TEST(Try, PropagatesErrorsAndValues) {
    EXPECT_EQ(twice("abc"), 6);
    EXPECT_EQ(twice("").error(), "empty");
    EXPECT_TRUE(check("x").has_value());
    EXPECT_EQ(check("").error(), "empty");
    EXPECT_EQ(unbox(true), 7);
    EXPECT_EQ(unbox(false).error(), "no box");
}
