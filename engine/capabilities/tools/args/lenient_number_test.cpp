/*
 * Tests the lenient count reader that tool argument records use for loose counts such as grep's. A
 * JSON integer, a float with no fraction, or a numeric string all become one unsigned count, while
 * blank strings and null give no count. The first test runs `read_lenient_count` over a table of
 * values, each paired with the text `count_of` renders, and covers the accepted forms, the absent
 * values and the refusals in their checking order. The second test checks that
 * `read_lenient_number` keeps the JSON form it was given. The last reads whole argument texts
 * through `parse<grep::Args>` to check where a refusal is placed in the text.
 */
#include "engine/capabilities/tools/args/lenient_number.hpp"

#include "base/json/reader.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace nimbrell::tool_args {
namespace {

namespace json = korvane::json;

// What `read_lenient_count` makes of one JSON value: the count, "none", or the error text.
std::string count_of(json::Value const& value) {
    // The result has two layers: the outer one holds success or an error string, and the inner
    // optional holds a count or nothing.
    auto const r = read_lenient_count(&value);
    // The "error: " prefix keeps a refusal's text apart from a count, so one string comparison
    // checks both kinds of outcome.
    if (!r) return "error: " + r.error();
    // A read that succeeds with no count renders as "none", which is what blank strings and null
    // values produce.
    return *r ? std::to_string(**r) : "none";
}

// Accepted values include the largest 64-bit unsigned integer, both as a number and as a string. A
// 17-digit string that fits stays an exact integer. A float counts only while it stays below
// 4503599627370496: "4503599627370495.0" is read, but the same digits plus one with ".0" are
// refused.
TEST(LenientCount, AcceptsWholeNumbersInEveryForm) {
    struct Case {
        json::Value value;
        std::string_view expected;
    };
    Case const cases[] = {
        {20, "20"},
        {20.0, "20"},
        {json::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {"20", "20"},
        {" \t20\n", "20"},
        {"\u300020\u00a0", "20"}, // Unicode blanks too
        {"+20", "20"},
        {"2e1", "20"},
        {"20.0", "20"},
        {"-0", "0"},
        {-0.0, "0"},
        {"0", "0"},
        {"00042", "42"},
        {"1e-400", "0"}, // underflows to zero
        {"4503599627370496", "4503599627370496"},
        {json::Value(std::uint64_t{4503599627370496u}), "4503599627370496"},
        {"12345678901234567", "12345678901234567"}, // 17 digits that fit stay an integer
        {"18446744073709551615", "18446744073709551615"},
        {"4503599627370495.0", "4503599627370495"},
        // Absent counts.
        {"", "none"},
        {"   ", "none"},
        {nullptr, "none"},
        // Refusals, checked in order: sign and finiteness, then fraction, then range.
        {-1, "error: negative or non-finite value not allowed"},
        {"-1", "error: negative or non-finite value not allowed"},
        {-1.5, "error: negative or non-finite value not allowed"},
        {"-1.5", "error: negative or non-finite value not allowed"},
        {"NaN", "error: negative or non-finite value not allowed"},
        {"inf", "error: negative or non-finite value not allowed"},
        {"-Infinity", "error: negative or non-finite value not allowed"},
        {"1e400", "error: negative or non-finite value not allowed"},
        {2.5, "error: fractional value not allowed"},
        {"2.5", "error: fractional value not allowed"},
        {".5", "error: fractional value not allowed"},
        {4503599627370496.0, "error: floating-point integer exceeds exact range"},
        {"4.503599627370496e15", "error: floating-point integer exceeds exact range"},
        {"4503599627370496.0", "error: floating-point integer exceeds exact range"},
        {"18446744073709551616", "error: floating-point integer exceeds exact range"},
        {"+99999999999999999999", "error: floating-point integer exceeds exact range"},
        {1e300, "error: floating-point integer exceeds exact range"},
        {"abc", "error: invalid float literal"},
        {"+", "error: invalid float literal"},
        {"-", "error: invalid float literal"},
        {".", "error: invalid float literal"},
        {"1e", "error: invalid float literal"},
        {"1 2", "error: invalid float literal"},
        {"0x10", "error: invalid float literal"},
        {"1_000", "error: invalid float literal"},
        {"++1", "error: invalid float literal"},
        {"２０", "error: invalid float literal"}, // full-width digits are no digits
        {true, "error: data did not match any variant of untagged enum Num"},
        {json::Value::object(), "error: data did not match any variant of untagged enum Num"},
        {json::Value::array(), "error: data did not match any variant of untagged enum Num"},
    };
    // On a mismatch, the value's JSON dump is printed, so the failing row is easy to find.
    for (auto const& c : cases) EXPECT_EQ(count_of(c.value), c.expected) << c.value.dump();

    // A null pointer means the field is absent. It still reads as success with an empty optional,
    // just as a JSON null or a blank string does.
    auto const absent = read_lenient_count(nullptr);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

// An unsigned integer stays `std::uint64_t`. A negative integer comes back as a double (-7 becomes
// -7.0). Floats and strings keep their own form. A default-constructed value matches none of these
// forms and fails with the untagged-enum text.
TEST(LenientNumber, KeepsTheFormGiven) {
    EXPECT_EQ(read_lenient_number(json::Value(7)), LenientNumber(std::uint64_t{7}));
    EXPECT_EQ(read_lenient_number(json::Value(-7)), LenientNumber(-7.0));
    EXPECT_EQ(read_lenient_number(json::Value(7.5)), LenientNumber(7.5));
    EXPECT_EQ(read_lenient_number(json::Value("7")), LenientNumber(std::string("7")));
    EXPECT_EQ(read_lenient_number(json::Value()).error(), "data did not match any variant of untagged enum Num");
}

// Example: in `{"pattern":"p","max_results":-1}`, the `-` is at column 30 and the `1` at column
// 31, so the error names column 31. A quoted "2.5" under `context` ends with its closing quote at
// column 30. The nesting case places its error at column 152, which is 25 prefix bytes plus 127
// brackets, on the last opening bracket.
TEST(LenientCount, ErrorsInArgumentTextArePlacedAtTheValuesLastByte) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    // Whatever follows the value (the record's end, another field, blanks) does not move the place.
    Case const cases[] = {
        {R"({"pattern":"p","max_results":-1})", "negative or non-finite value not allowed at line 1 column 31"},
        {R"({"pattern":"p","max_results":-1 , "path":"."})",
         "negative or non-finite value not allowed at line 1 column 31"},
        {R"({"pattern":"p","context":"2.5"})", "fractional value not allowed at line 1 column 30"},
        {R"({"pattern":"p","context":"1.5", "path":"."})", "fractional value not allowed at line 1 column 30"},
        {R"({"pattern":"p","context":"-2"    })", "negative or non-finite value not allowed at line 1 column 29"},
        {R"({"pattern":"p","context":"x", "path":"."})", "invalid float literal at line 1 column 28"},
        {R"({"pattern":"p","context":2.5e0})", "fractional value not allowed at line 1 column 30"},
        {R"({"pattern":"p","context":false})",
         "data did not match any variant of untagged enum Num at line 1 column 30"},
        {R"({"pattern":"p","context":[1], "path":"."})",
         "data did not match any variant of untagged enum Num at line 1 column 28"},
        {R"(["p",null,"x"])", "invalid float literal at line 1 column 13"},
        {"{\"pattern\":\"p\",\n  \"context\": \"1.5\"}", "fractional value not allowed at line 2 column 18"},
        // The value is still parsed as JSON first: its syntax and nesting are checked.
        {R"({"pattern":"p","context":[1,]})", "trailing comma at line 1 column 29"},
        {R"({"pattern":"p","context":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 152"},
    };
    // Every case must fail. The checks compare the full error text, position included, because
    // tools pass that text on to the model as it stands.
    for (auto const& c : cases) {
        auto const r = parse<grep::Args>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

} // namespace
} // namespace nimbrell::tool_args
