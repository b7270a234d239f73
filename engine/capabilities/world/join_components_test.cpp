/*
 * Checks join_components on an absolute path, doubled and trailing separators, unresolved dot
 * components and an empty path.
 */
#include "engine/capabilities/world/join_components.hpp"

#include <gtest/gtest.h>

namespace nimbrell::paths {
namespace {

TEST(JoinComponents, AbsolutePathsStayAndRelativeOnesJoinPartByPart) {
    EXPECT_EQ(join_components("/abs/x", "/w"), std::filesystem::path("/abs/x"));
    // Iteration yields "a", "b" and an empty last element, which is dropped.
    EXPECT_EQ(join_components("a//b/", "/w"), std::filesystem::path("/w/a/b"));
    EXPECT_EQ(join_components("./a/../b", "/w"), std::filesystem::path("/w/./a/../b"));
    EXPECT_EQ(join_components("", "/w"), std::filesystem::path("/w"));
}

} // namespace
} // namespace nimbrell::paths
