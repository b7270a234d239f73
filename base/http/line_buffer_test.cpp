/*
 * Tests how LineBuffer splits lines across arbitrary chunk cuts, how it handles an unfinished line
 * and clear, and the replacement rule of decode_utf8_lossy.
 */
#include "base/http/line_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::http {
namespace {

// Drains every line that is complete so far.
std::vector<std::string> lines_of(LineBuffer& buffer) {
    std::vector<std::string> lines;
    while (auto line = buffer.next_line()) lines.push_back(std::move(*line));
    return lines;
}

TEST(LineBuffer, GivesEachLineOnceItsFeedArrivesWhereverTheChunksAreCut) {
    std::string const body = "data: {\"a\":1}\r\n\r\nevent: ping\ndata: \xE4\xBD\xA0\xE5\xA5\xBD\n";
    std::vector<std::string> const expected = {"data: {\"a\":1}", "", "event: ping", "data: \xE4\xBD\xA0\xE5\xA5\xBD"};
    // Every cut from 0 to the full size, including inside the CR LF pair and inside multi-byte
    // characters, must give the same lines. The body ends with a line feed, so nothing stays
    // pending.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        LineBuffer buffer;
        buffer.append(body.substr(0, cut));
        auto lines = lines_of(buffer);
        buffer.append(body.substr(cut));
        for (auto& line : lines_of(buffer)) lines.push_back(std::move(line));
        EXPECT_EQ(lines, expected) << "cut at " << cut;
        EXPECT_EQ(buffer.pending_bytes(), 0u);
    }
}

TEST(LineBuffer, KeepsTheUnfinishedLastLine) {
    LineBuffer buffer;
    buffer.append("one\ntw");
    EXPECT_EQ(buffer.next_line(), "one");
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    EXPECT_EQ(buffer.pending_bytes(), 2u);
    buffer.append("o\r");
    // A carriage return is dropped only right before a line feed, so "two" still waits.
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    buffer.append("\n");
    EXPECT_EQ(buffer.next_line(), "two");
    buffer.append("rest");
    buffer.clear();
    EXPECT_EQ(buffer.pending_bytes(), 0u);
    // After clear, the line feed alone ends an empty line.
    buffer.append("\n");
    EXPECT_EQ(buffer.next_line(), "");
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
    struct Case {
        std::string bytes;
        std::string decoded;
    };
    // r is one replacement character, which is what each ill-formed subsequence becomes.
    std::string const r = "\xEF\xBF\xBD";
    Case const cases[] = {
        {"plain \xE2\x82\xAC", "plain \xE2\x82\xAC"},
        {"a\xE2\x82"
         "b",
         "a" + r + "b"},                     // a cut three-byte sequence is one replacement
        {"\xFF\xFE", r + r},                 // bytes that start nothing, one each
        {"\xC0\xAF", r + r},                 // overlong lead
        {"\xED\xA0\x80", r + r + r},         // a surrogate: the second byte is out of range
        {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
        {"\xF0\x9F\x98", r},                 // a cut four-byte sequence at the end
        {"\x80x", r + "x"},                  // a lone continuation byte
    };
    for (auto const& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.decoded);
}

} // namespace
} // namespace korvane::http
