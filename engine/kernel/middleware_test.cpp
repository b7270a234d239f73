/*
 * Checks that block_outcome returns a Block decision whose reason is the given text.
 */
#include "engine/kernel/middleware.hpp"

#include <gtest/gtest.h>

namespace nimbrell {
namespace {

TEST(BlockOutcomeTest, BlocksWithACopyOfTheText) {
    EXPECT_EQ(hook::block_outcome("no"), MiddlewareDecision(MiddlewareDecision::Block{"no"}));
}

} // namespace
} // namespace nimbrell
