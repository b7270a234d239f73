/*
 * Checks names that must pass by a marker, by a prefix behind a vendor path, and names that must
 * not; each failing name is printed with its check.
 */
#include "engine/capabilities/provider/model_vision.hpp"

#include <gtest/gtest.h>

namespace nimbrell::provider {
namespace {

TEST(Vision, ByModelName) {
    for (char const* yes : {"Qwen2.5-VL-72B", "openai/gpt-4o-mini", "llava:13b", "claude-sonnet-4", "gemini-2.0",
                            "glm-4v-plus", "glm-4.1v-thinking", "qvq-max", "some-ocr"})
        EXPECT_TRUE(model_supports_vision(yes)) << yes;
    for (char const* no : {"deepseek-chat", "gpt-4-turbo", "vendor/qwen-max", "claude-2"})
        EXPECT_FALSE(model_supports_vision(no)) << no;
}

} // namespace
} // namespace nimbrell::provider
