/*
 * Checks that without_string_values drops the quoted text after the word string in a read error's
 * message and keeps every other kind of message unchanged.
 */
#include "base/json/redact.hpp"

#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvane::json {
namespace {

TEST(Redact, DropsTheTextOfFoundStringsOnly) {
    struct Case {
        std::string_view message;
        std::string_view redacted;
    };
    // Escaped quotes and backslashes inside the quotes, an empty string and an unterminated one
    // each lose their whole quoted part. Integers and field names in backticks are kept.
    Case const cases[] = {
        {R"(invalid type: string "sk-123", expected a boolean)", "invalid type: string, expected a boolean"},
        {R"(invalid value: string "x", expected u64)", "invalid value: string, expected u64"},
        {R"(invalid type: string "a\"b\\", expected u64)", "invalid type: string, expected u64"},
        {R"(invalid type: string "", expected a map)", "invalid type: string, expected a map"},
        {R"(invalid type: string "\\", expected a map)", "invalid type: string, expected a map"},
        {"invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
        {"missing field `access_token`", "missing field `access_token`"},
        {"duplicate field `mcpServers`", "duplicate field `mcpServers`"},
        {"trailing characters", "trailing characters"},
        {R"(invalid type: string "unterminated)", "invalid type: string"},
    };
    for (auto const& c : cases) EXPECT_EQ(without_string_values(c.message), c.redacted) << c.message;
}

TEST(Redact, KeepsThePositionOfAReaderError) {
    // The quoted token is 18 bytes long. After redaction the error must still stand at column 18,
    // just past its closing quote.
    auto const read = read_text<bool>(R"("Bearer sk-secret")");
    ASSERT_FALSE(read);
    EXPECT_EQ(without_string_values(read.error()).text(),
              "invalid type: string, expected a boolean at line 1 column 18");
}

} // namespace
} // namespace korvane::json
