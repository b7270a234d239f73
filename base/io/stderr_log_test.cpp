/*
 * Captures standard error around three calls, checking the bracketed format, the space kept after
 * an empty text, and non-ASCII text passed through unchanged.
 */
#include "base/io/stderr_log.hpp"

#include <gtest/gtest.h>

namespace korvane::io {
namespace {

TEST(StderrLog, WritesBracketedLines) {
    ::testing::internal::CaptureStderr();
    log_tagged("agent_start", "text");
    log_tagged("workspace", "");
    log_tagged("feishu", "连接失败");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[agent_start] text\n[workspace] \n[feishu] 连接失败\n");
}

} // namespace
} // namespace korvane::io
