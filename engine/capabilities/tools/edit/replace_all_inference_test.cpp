#include "engine/capabilities/tools/edit/replace_all_inference.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace nimbrell::repair {
namespace {

bool infer(std::string_view raw) {
    return replace_all_key_before(first_true_position(raw), raw);
}

TEST(ReplaceAllInference, FirstTruePosition) {
    EXPECT_EQ(first_true_position(R"({"a":true})"), 5U);
    EXPECT_EQ(first_true_position("trUe TRUE"), std::nullopt);
    EXPECT_EQ(first_true_position(""), std::nullopt);
    EXPECT_EQ(first_true_position("untrue true"), 2U);
}

TEST(ReplaceAllInference, KeyBeforeFirstTrue) {
    struct Case {
        std::string_view raw;
        bool expected;
    };
    Case const cases[] = {
        // The key with the value true.
        {R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":true})", true},
        // The key's own value is false, but a later value holds "true": the first "true" counts.
        {R"({"file_path":"a","replace_all":false,"old_string":"x","new_string":"is true"})", true},
        // "true" inside the old string before the key: no, even though the key's value is true.
        {R"({"file_path":"a","old_string":"if true {","new_string":"y","replace_all":true})", false},
        // No quoted key: no, whatever else the text holds.
        {R"({"file_path":"a","old_string":"true","new_string":"y"})", false},
        {R"({"file_path":"a","old_string":"x","new_string":"y",replace_all:true})", false},
        // The key but no "true" anywhere.
        {R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":false})", false},
        // Capitals do not count.
        {R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":TRUE})", false},
        {R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":True, "z":true})", true},
        {"", false},
    };
    for (Case const& c : cases) EXPECT_EQ(infer(c.raw), c.expected) << c.raw;
}

} // namespace
} // namespace nimbrell::repair
