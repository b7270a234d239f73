#include "base/json/depth_limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::json {
namespace {

struct Named {
    std::string name;
};

Record<Named> const& json_record(std::type_identity<Named>) {
    static Record<Named> const record{"Named", {field("name", &Named::name)}};
    return record;
}

std::string error_of(std::string_view text) {
    auto const r = read_text_depth_limited<Named>(text);
    return r ? "(read without error)" : r.error().text();
}

std::string levels(int n) {
    return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']');
}

TEST(DepthLimit, CountsSkippedValues) {
    // The record's object is the first level, so a skipped value may hold 126 more.
    EXPECT_TRUE(read_text_depth_limited<Named>(R"({"name":"n","x":)" + levels(126) + "}"));
    EXPECT_TRUE(read_text<Named>(R"({"name":"n","x":)" + levels(127) + "}")); // the plain reader skips any depth
    EXPECT_EQ(error_of(R"({"name":"n","x":)" + levels(127) + "}"), "recursion limit exceeded at line 1 column 143");
    EXPECT_EQ(error_of("{\"x\":\n" + levels(127) + ",\"name\":\"n\"}"),
              "recursion limit exceeded at line 2 column 127");
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_TRUE(read_text_depth_limited<Named>(R"({"x":"\"\\)" + std::string(200, '{') + R"(","name":"n"})"));
}

TEST(DepthLimit, TheFailureMetFirstWins) {
    std::string const deep = levels(130);
    // A failure before the deep value stands; a failure after it (or at the end) gives way.
    EXPECT_EQ(error_of(R"({"name":5,"x":)" + deep + "}"),
              "invalid type: integer `5`, expected a string at line 1 column 9");
    EXPECT_EQ(error_of(R"({"x":)" + deep + R"(,"name":5})"), "recursion limit exceeded at line 1 column 132");
    EXPECT_EQ(error_of(R"({"x":)" + deep + "}"), "recursion limit exceeded at line 1 column 132");
    EXPECT_EQ(error_of(R"({"x":)" + std::string(130, '[')), "recursion limit exceeded at line 1 column 132");
    // Nothing after a syntax error is looked at: this bracket is inside a string the reader never
    // reached as one.
    EXPECT_EQ(error_of(R"({"name" "n","x":")" + deep + R"("})"), "expected `:` at line 1 column 9");
}

TEST(DepthLimit, FailureHelperAlone) {
    EXPECT_EQ(depth_failure("[]", nullptr), std::nullopt);
    auto const deep = depth_failure(std::string(128, '['), nullptr);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->text(), "recursion limit exceeded at line 1 column 128");
    ReadError const earlier{"x", 1, 127};
    EXPECT_EQ(depth_failure(std::string(128, '['), &earlier), std::nullopt);
    // A failure placed at that same bracket was met first.
    ReadError const same{"x", 1, 128};
    EXPECT_EQ(depth_failure(std::string(128, '['), &same), std::nullopt);
    ReadError const later{"x", 2, 0};
    std::string const then_break = std::string(128, '[').append(1, '\n');
    EXPECT_TRUE(depth_failure(then_break, &later));
}

} // namespace
} // namespace korvane::json
