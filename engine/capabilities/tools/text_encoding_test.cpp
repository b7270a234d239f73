#include "engine/capabilities/tools/text_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbrell::text_encoding {
namespace {

using namespace std::string_literals;

// "中文 text 😀€" in GB18030: two-byte, one-byte and four-byte sequences.
std::string const gb18030_mixed = "\xD6\xD0\xCE\xC4 text \x94\x39\xFC\x36\xA2\xE3"s;
std::string const utf8_mixed = "中文 text 😀€";

TEST(TextEncoding, LegacyExtensionTable) {
    struct Case {
        char const* path;
        bool legacy;
    };
    Case const cases[] = {
        {"notes.txt", true},    {"README.MD", true},       {"a/b/data.Csv", true},  {"x.markdown", true},
        {"run.ps1", true},      {"main.cpp", true},        {"lib.rs", true},        {"page.HTM", true},
        {"settings.yml", true}, {"archive.tar.gz", false}, {"blob.dat", false},     {"Makefile", false},
        {".txt", false},        {"trailing.", false},      {"dir.txt/file", false}, {"x.txt.bak", false},
        {"x.jsonl", false},     {"x.tsv", true},           {"x.kt", true},          {"x.bat", true},
    };
    for (Case const& c : cases) EXPECT_EQ(has_legacy_text_extension(c.path), c.legacy) << c.path;
}

TEST(TextEncoding, DecodesByByteOrderMarkElseGb18030) {
    struct Case {
        char const* name;
        std::string bytes;
        std::optional<std::string> text;
    };
    Case const cases[] = {
        {"utf-16le", "\xFF\xFEh\0i\0\x2D\x4E\n\0"s, "hi中\n"},
        {"utf-16be", "\xFE\xFF\0h\0i\x4E\x2D\0\n"s, "hi中\n"},
        {"utf-16le surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "😀"},
        {"utf-16le, nothing after the mark", "\xFF\xFE"s, ""},
        {"utf-8 mark with valid rest", "\xEF\xBB\xBFok"s, "ok"},
        {"gb18030", gb18030_mixed, utf8_mixed},
        {"gb18030 greeting", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\n"s, "你好，世界\n"},
        // Malformed input gives nothing, never replacement characters.
        {"utf-8 mark with malformed rest", "\xEF\xBB\xBF\xFFok"s, std::nullopt},
        {"utf-16le odd length", "\xFF\xFEh\0i"s, std::nullopt},
        {"utf-16le lone high surrogate", "\xFF\xFE\x3D\xD8h\0"s, std::nullopt},
        {"utf-16be lone low surrogate", "\xFE\xFF\xDE\x00"s, std::nullopt},
        {"gb18030 cut lead byte", "ab\x81"s, std::nullopt},
        {"gb18030 bad trail byte", "\xD6\x20"s, std::nullopt},
        {"gb18030 cut four-byte sequence", "\x94\x39\xFC"s, std::nullopt},
        {"gb18030 byte 0xFF", "a\xFF"s, std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(decode_legacy_text("f.txt", c.bytes), c.text) << c.name;

    // Other extensions are never decoded, whatever the bytes.
    EXPECT_EQ(decode_legacy_text("f.dat", gb18030_mixed), std::nullopt);
    EXPECT_EQ(decode_legacy_text("f", "\xFF\xFEh\0"s), std::nullopt);
}

TEST(TextEncoding, EncodesAndRoundTrips) {
    EXPECT_EQ(encode_text(utf8_mixed, TextEncoding::Utf8), utf8_mixed);
    EXPECT_EQ(encode_text(utf8_mixed, TextEncoding::Gb18030), gb18030_mixed);
    EXPECT_EQ(encode_text("", TextEncoding::Gb18030), "");

    // Every scalar value has a GB18030 form; a round trip through it changes nothing.
    std::string const wide = "ASCII, ÄÖÜ, Ελληνικά, 日本語, 한국어, 𝄞 and \U0010FFFF\n"s + "\0tail"s;
    std::optional<std::string> const bytes = encode_text(wide, TextEncoding::Gb18030);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decode_legacy_text("x.md", *bytes), wide);

    // Bytes that are not UTF-8 are not a text and cannot be encoded.
    EXPECT_EQ(encode_text("a\xFF"s, TextEncoding::Gb18030), std::nullopt);
}

TEST(TextEncoding, DecodeForEditKeepsWhatWritesBackExactly) {
    // UTF-8 stays as it is, a byte-order mark included, whatever the extension.
    EXPECT_EQ(decode_for_edit("a.dat", "\xEF\xBB\xBFx = 1\n"s),
              (DecodedText{"\xEF\xBB\xBFx = 1\n", TextEncoding::Utf8}));
    EXPECT_EQ(decode_for_edit("a.txt", ""), (DecodedText{"", TextEncoding::Utf8}));

    EXPECT_EQ(decode_for_edit("a.txt", gb18030_mixed), (DecodedText{utf8_mixed, TextEncoding::Gb18030}));

    // UTF-16 reads as text but would be written back as GB18030: not editable.
    EXPECT_EQ(decode_for_edit("a.txt", "\xFF\xFEh\0i\0"s), std::nullopt);
    EXPECT_EQ(decode_for_edit("a.dat", gb18030_mixed), std::nullopt);
    EXPECT_EQ(decode_for_edit("a.txt", "ab\x81"s), std::nullopt);
}

} // namespace
} // namespace nimbrell::text_encoding
