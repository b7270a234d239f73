#include "engine/capabilities/tools/bash/output_clean.hpp"

#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include "engine/capabilities/tools/bash/console_text.hpp"

namespace nimbrell::bash {
namespace {

TEST(OutputClean, EscapesProgressLinesAndBadBytes) {
    std::string long_in(40, 'a');
    long_in.append("\r").append(20, 'b').append("\x1B[0m\n").append(33, 'c');
    std::string long_out(20, 'b');
    long_out.append("\n").append(33, 'c');
    struct {
        std::string in;
        std::string out;
    } const cases[] = {
        {"", ""},
        {"\x1B[31mok\x1B[0m", "ok"},
        {"\x1B[1;32;48;5;200mgreen\x1B[K\n", "green\n"},
        {"\x1B]0;title\x07line", "line"},
        {"\x1B]0;title\x1B\\line", "line"},
        {"\x1B(B", "B"},
        {"end\x1B", "end\x1B"},
        {"\x1B[12", ""},
        {"\x1B]no terminator", ""},
        {"\xC2\x9B"
         "31mred",
         "red"},
        {"\xC2\x9D"
         "0;t\xC2\x9Cx",
         "x"},
        {"caf\xC3\xA9 \xC2\xA9", "caf\xC3\xA9 \xC2\xA9"},
        {"10%\r50%\r100%", "100%"},
        {"a\r\nb\r\r\n", "a\nb\n"},
        {"ok\xFF\xFEok\xE4\xB8", "ok\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD"},
        {"\n\n", "\n\n"},
        // Escapes between a carriage return and the text that overwrites the line.
        {"old\r\x1B[32mnew\x1B[0m", "new"},
        {"keep\r\x1B[K\n", "keep\n"},
        // A sequence cut by a carriage return goes with the overwritten part.
        {"x\xE4\ry", "y"},
        // Long runs, with the bytes that matter past the first sixteen.
        {long_in, long_out},
    };
    for (auto const& c : cases) EXPECT_EQ(clean_output(c.in), c.out) << c.in;
}

TEST(OutputClean, NormalizedCommandText) {
    EXPECT_EQ(normalized_command_text("ls   -la   # list\npwd"), "ls -la pwd");
    EXPECT_EQ(normalized_command_text("  "), "");
}

std::string encode(char const* encoding, std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(text.size() * 4 + 8, '\0');
    int32_t const n =
        ucnv_convert(encoding, "UTF-16LE", out.data(), static_cast<int32_t>(out.size()),
                     reinterpret_cast<char const*>(text.data()), static_cast<int32_t>(text.size() * 2), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(ConsoleText, EncodingsOfProcessOutput) {
    using process_output::decode_console_text;
    EXPECT_EQ(decode_console_text("plain\n"), "plain\n");
    EXPECT_EQ(decode_console_text("cut \xE4\xB8"), "cut \xEF\xBF\xBD");
    // UTF-16 with and without a byte-order mark.
    EXPECT_EQ(decode_console_text(std::string("\xFF\xFEh\0i\0", 6)), "hi");
    EXPECT_EQ(decode_console_text(std::string("\xFE\xFF\0h\0i", 6)), "hi");
    EXPECT_EQ(decode_console_text(std::string("h\0e\0l\0l\0o\0\n\0", 12)), "hello\n");
    EXPECT_EQ(decode_console_text(std::string("\0h\0e\0l\0l\0o", 10)), "hello");
    // Too short to be judged UTF-16 by its zero bytes: kept as the bytes are.
    EXPECT_EQ(decode_console_text(std::string("h\0i\0", 4)), std::string("h\0i\0", 4));
    // A Chinese build log in the GBK code page.
    std::u16string const chinese = u"\u7F16\u8BD1\u5931\u8D25\uFF1A\u627E\u4E0D\u5230\u6587\u4EF6";
    std::string const gbk = encode("gb18030", chinese);
    EXPECT_EQ(decode_console_text("error: " + gbk + "\n"),
              "error: \xE7\xBC\x96\xE8\xAF\x91\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x9A\xE6\x89\xBE\xE4\xB8\x8D\xE5\x88\xB0"
              "\xE6\x96\x87\xE4\xBB\xB6\n");
}

} // namespace
} // namespace nimbrell::bash
