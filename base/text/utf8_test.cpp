/*
 * Tests the UTF-8 helpers three ways: fixed tables of edge cases, sweeps over every Unicode scalar
 * value, and runs of random fragments drawn from a fixed seed. A separate reference encoder,
 * `encode`, builds the expected forms without using the function under test. The lossy-conversion
 * test starts python3 and uses its replacing decoder as the source of expected answers. The random
 * test finds unit boundaries with cut_chars and checks each backward scan against them. No test
 * shares state with another, so they may run in any order.
 */
#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace korvane::text {
namespace {

using namespace std::string_view_literals;

// "中" and "文" are three bytes each, "😀" four, "é" two.
constexpr auto chinese = "中文"sv;
// The letters around the four-byte emoji make byte offsets 1 and 5 unit boundaries, with offsets 2
// to 4 inside the emoji.
constexpr auto emoji = "a😀b"sv;

// Reference encoder kept apart from encode_utf8 so that test compares two separate pieces of code.
// It takes c at most U+10FFFF and does not reject surrogates, so callers skip 0xD800..0xDFFF.
// Example: 0x4E2D takes the three-byte branch and gives 0xE0|0x4=E4, 0x80|(0x138&0x3F)=B8 and
// 0x80|0x2D=AD, the bytes of "中".
std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Shared by the byte and character cases: `limit` is a byte budget for cut_bytes and tail_bytes
// and a unit count for cut_chars and tail_chars.
struct CutCase {
    std::string_view text;
    std::size_t limit;
    std::string_view expected;
};

// Trace of the case {"\xE4😀", 3}: E4 is followed by F0, which is not a continuation byte, so E4 is
// a one-byte unit. The emoji then fills bytes 1 to 4, so a limit of 3 falls inside it and only
// "\xE4" is kept.
TEST(Utf8, CutBytesEndsOnACharacterBoundary) {
    CutCase const cases[] = {
        {""sv, 0, ""sv},
        {""sv, 5, ""sv},
        {"abc"sv, 0, ""sv},
        {"abc"sv, 2, "ab"sv},
        {"abc"sv, 10, "abc"sv},
        {chinese, 1, ""sv},
        {chinese, 2, ""sv},
        {chinese, 3, "中"sv},
        {chinese, 5, "中"sv},
        {chinese, 6, chinese},
        {emoji, 1, "a"sv},
        {emoji, 4, "a"sv},
        {emoji, 5, "a😀"sv},
        {"é"sv, 1, ""sv},
        // Invalid bytes are units of their own and may be cut between.
        {"\xFF\xFE"
         "ab"sv,
         1, "\xFF"sv},
        {"\xE4\xB8"
         "x"sv,
         1, "\xE4"sv}, // "中" missing its last byte
        {"\xE4\xB8"
         "x"sv,
         2, "\xE4\xB8"sv},
        {"\x80\x80\x80\x80"
         "a"sv,
         3, "\x80\x80\x80"sv},                   // stray continuation bytes
        {"\xC0\xAF"sv, 1, "\xC0"sv},             // overlong "/"
        {"\xED\xA0\x80"sv, 2, "\xED\xA0"sv},     // encoded surrogate
        {"\xF4\x90\x80\x80"sv, 2, "\xF4\x90"sv}, // past U+10FFFF
        {"\xE4"
         "😀"sv,
         3, "\xE4"sv}, // bad lead right before a 4-byte character
        {"\xE4"
         "😀"sv,
         5,
         "\xE4"
         "😀"sv},
    };
    // The limit goes into the failure message because the text itself may be bytes that do not
    // print.
    for (auto const& c : cases) EXPECT_EQ(cut_bytes(c.text, c.limit), c.expected) << "limit " << c.limit;
}

// Trace of the case {"\xF0\x9F\x98a", 3}: the truncated F0 9F 98 is three one-byte units, so
// offset 1, at 9F, is a boundary, and the three-byte suffix begins there.
TEST(Utf8, TailBytesStartsOnACharacterBoundary) {
    CutCase const cases[] = {
        {""sv, 3, ""sv},
        {"abc"sv, 0, ""sv},
        {"abc"sv, 2, "bc"sv},
        {chinese, 2, ""sv},
        {chinese, 3, "文"sv},
        {chinese, 5, "文"sv},
        {chinese, 6, chinese},
        {emoji, 1, "b"sv},
        {emoji, 4, "b"sv},
        {emoji, 5, "😀b"sv},
        {"ab\xFF"sv, 1, "\xFF"sv},
        {"\xE4\xB8"sv, 1, "\xB8"sv}, // the stray continuation byte is a unit of its own
        {"\xF0\x9F\x98"
         "a"sv,
         3,
         "\x9F\x98"
         "a"sv},
    };
    for (auto const& c : cases) EXPECT_EQ(tail_bytes(c.text, c.limit), c.expected) << "limit " << c.limit;
}

// A truncated sequence counts one unit per byte. So for "\xF0\x9F\x98a", three units stop just
// before "a", and the last two units of "a\xF0\x9F\x98" are its last two bytes.
TEST(Utf8, CutAndTailCharsCountUnits) {
    CutCase const heads[] = {
        {""sv, 2, ""sv},
        {"中文abc"sv, 0, ""sv},
        {"中文abc"sv, 1, "中"sv},
        {"中文abc"sv, 3, "中文a"sv},
        {"中文abc"sv, 99, "中文abc"sv},
        {emoji, 2, "a😀"sv},
        {"\xFF"
         "中"sv,
         1, "\xFF"sv},
        {"\xF0\x9F\x98"
         "a"sv,
         3, "\xF0\x9F\x98"sv}, // a truncated emoji is three bad bytes
    };
    for (auto const& c : heads) EXPECT_EQ(cut_chars(c.text, c.limit), c.expected) << "limit " << c.limit;

    CutCase const tails[] = {
        {""sv, 2, ""sv},
        {"中文abc"sv, 0, ""sv},
        {"中文abc"sv, 4, "文abc"sv},
        {"中文abc"sv, 99, "中文abc"sv},
        {emoji, 2, "😀b"sv},
        {"中\xFF"sv, 1, "\xFF"sv},
        {"中\xB8"sv, 1, "\xB8"sv},
        {"中\xB8"sv, 2, "中\xB8"sv},
        {"a\xF0\x9F\x98"sv, 2, "\x9F\x98"sv},
    };
    for (auto const& c : tails) EXPECT_EQ(tail_chars(c.text, c.limit), c.expected) << "limit " << c.limit;
}

// The unit count adds one for each invalid byte. For example, "\xED\xA0\x80" counts 3: ED may not
// be followed by A0, so ED stands alone, and A0 and 80 are then stray continuation bytes.
TEST(Utf8, CountsAndValidity) {
    struct Case {
        std::string_view text;
        std::size_t units;
        bool valid;
    };
    Case const cases[] = {
        {""sv, 0, true},
        {"abc"sv, 3, true},
        {"a\0b"sv, 3, true},
        {chinese, 2, true},
        {"😀😀"sv, 2, true},
        {"\xED\x9F\xBF"sv, 1, true},     // U+D7FF, just below the surrogates
        {"\xEF\xBF\xBF"sv, 1, true},     // U+FFFF
        {"\xF4\x8F\xBF\xBF"sv, 1, true}, // U+10FFFF
        {"\x80"sv, 1, false},
        {"\xFF\xFE"sv, 2, false},
        {"\xC0\x80"sv, 2, false}, // overlong NUL
        {"\xC1\xBF"sv, 2, false},
        {"\xE0\x80\x80"sv, 3, false},     // overlong
        {"\xED\xA0\x80"sv, 3, false},     // surrogate U+D800
        {"\xF4\x90\x80\x80"sv, 4, false}, // U+110000
        {"\xF5\x80\x80\x80"sv, 4, false},
        {"\xE4\xB8"sv, 2, false}, // truncated at the end
        {"a\xF0\x9F\x98"sv, 4, false},
        {"中\xE6\x96"
         "x"sv,
         4, false}, // truncated in the middle
    };
    for (auto const& c : cases) {
        EXPECT_EQ(count_scalars(c.text), c.units) << ::testing::PrintToString(std::string(c.text));
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
    }
}

// Putting the encoded character between "x" and "y" and expecting exactly 3 units proves two
// things: the form decodes as one unit, and it takes no byte of its neighbours. ASSERT stops the
// sweep of about 1.1 million values at the first failure.
TEST(Utf8, EveryScalarValueIsOneValidUnit) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string const s = "x" + encode(c) + "y";
        ASSERT_TRUE(is_valid_utf8(s)) << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(count_scalars(s), 3u) << std::hex << static_cast<unsigned>(c);
    }
}

// The table appends after an existing "x", which shows that append_utf8 adds to the string and
// does not overwrite it. The sweep then checks encode_utf8 against the reference encoder and
// decodes each form back.
TEST(Utf8, EncodeWritesTheShortestFormAndDecodesBack) {
    struct Case {
        char32_t scalar;
        std::string_view form;
    };
    Case const cases[] = {
        {0x00, "\0"sv},
        {0x7F, "\x7F"sv},
        {0x80, "\xC2\x80"sv},
        {0xE9, "é"sv},
        {0x7FF, "\xDF\xBF"sv},
        {0x800, "\xE0\xA0\x80"sv},
        {0x4E2D, "中"sv},
        {0xD7FF, "\xED\x9F\xBF"sv},
        {0xE000, "\xEE\x80\x80"sv},
        {0xFFFD, "\xEF\xBF\xBD"sv},
        {0xFFFF, "\xEF\xBF\xBF"sv},
        {0x10000, "\xF0\x90\x80\x80"sv},
        {0x1F600, "😀"sv},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
    };
    for (auto const& c : cases) {
        std::string appended = "x";
        append_utf8(appended, c.scalar);
        EXPECT_EQ(appended, "x" + std::string(c.form)) << std::hex << static_cast<unsigned>(c.scalar);
    }
    // Every scalar value encodes to one valid unit that decodes back to it.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // The form is measured from the returned end pointer, so the zeroed spare byte is never
        // part of it.
        char bytes[max_utf8_length + 1] = {};
        char* const end = encode_utf8(bytes, c);
        std::string_view const form(bytes, static_cast<std::size_t>(end - bytes));
        ASSERT_EQ(form, encode(c)) << std::hex << static_cast<unsigned>(c);
        Utf8Unit const unit = decode_unit(form, 0);
        ASSERT_TRUE(unit.valid && unit.length == form.size() && unit.ill_formed_length == form.size() &&
                    unit.scalar == c)
            << std::hex << static_cast<unsigned>(c);
    }
}

// An invalid unit always has length 1, while ill_formed_length covers the longest valid prefix it
// starts. "\xF0\x9F\x98x" gives 3, because the three bytes begin an emoji and "x" breaks it.
// "\xF1\x80\xC2\x80" gives 2, because C2 is not a continuation byte. "\xE0\x80\x80" gives 1,
// because after E0 the second byte must be A0..BF.
TEST(Utf8, DecodeGivesTheMaximalIllFormedSubpart) {
    struct Case {
        std::string_view text;
        std::size_t subpart;
    };
    Case const cases[] = {
        {"\x80"sv, 1},
        {"\xC0\xAF"sv, 1}, // never a lead byte
        {"\xF5\x80"sv, 1},
        {"\xC2"sv, 1},
        {"\xC2x"sv, 1},
        {"\xE4\xB8"sv, 2}, // truncated at the end
        {"\xE4\xB8x"sv, 2},
        {"\xE0\x80\x80"sv, 1}, // overlong: the second byte is out of range
        {"\xED\xA0\x80"sv, 1}, // surrogate
        {"\xF0\x9F\x98"sv, 3},
        {"\xF0\x9F\x98x"sv, 3},
        {"\xF4\x90\x80\x80"sv, 1}, // past U+10FFFF
        {"\xF1\x80\xC2\x80"sv, 2},
    };
    for (auto const& c : cases) {
        Utf8Unit const unit = decode_unit(c.text, 0);
        EXPECT_FALSE(unit.valid) << ::testing::PrintToString(std::string(c.text));
        EXPECT_EQ(unit.length, 1u) << ::testing::PrintToString(std::string(c.text));
        EXPECT_EQ(unit.ill_formed_length, c.subpart) << ::testing::PrintToString(std::string(c.text));
    }
}

// Writes two lower-case hex digits per byte, the same form as Python's bytes.hex, so the two
// strings can be compared directly. Going through unsigned char keeps bytes at or above 0x80 from
// being sign-extended.
std::string to_hex(std::string_view bytes) {
    std::string out;
    for (unsigned char const c : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// Python's lossy decoder replaces maximal subparts as Unicode recommends: the oracle for
// lossy_utf8 on random runs of valid, truncated and invalid sequences.
TEST(Utf8, LossyConversionMatchesPython) {
    // The fixed seed gives the same 300 texts on every run, so a failure can be reproduced.
    std::mt19937 random(20261216);
    // The fragments mix whole characters, lone lead bytes, valid prefixes of multibyte sequences
    // such as F0 9F 98, and starts that no sequence allows, such as ED A0 and F4 90. Joining them
    // makes ill-formed subparts that cross fragment boundaries.
    std::string const fragments[] = {"a",        "\x80",     "\xBF", "\xC2",     "\xE0",
                                     "\xE0\xA0", "\xED\xA0", "\xF0", "\xF0\x9F", "\xF0\x9F\x98",
                                     "\xF4\x90", "\xFF",     "é",    "中",       "😀"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
    // The empty text and a plain ASCII one are always checked, whatever the random draw produces.
    std::vector<std::string> texts = {"", "plain"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int i = 0; i < 8; ++i) text += fragments[pick(random)];
        texts.push_back(text);
    }
    // For each argument, the script drops the first character, decodes the rest from hex, replaces
    // bad input during UTF-8 decoding, encodes the result again and prints it as hex. It prints
    // one line per text, in argument order.
    std::string command = "python3 -c '"
                          "import sys\n"
                          "for h in sys.argv[1:]:\n"
                          "    print(bytes.fromhex(h[1:]).decode(\"utf-8\", \"replace\").encode().hex())\n"
                          "'";
    // A leading "x" keeps an empty text an argument of its own.
    for (auto const& text : texts) command += " x" + to_hex(text);
    // The command runs through the shell, so the test needs python3 on the PATH. A nonzero exit
    // status from pclose fails the test before any output is compared.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string answer;
    char buffer[4096];
    // Reads until end of file, because the answer for 302 texts can be larger than one buffer.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) answer.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);

    // The answer lines are taken in the same order as texts. A missing newline means python3
    // stopped early.
    std::size_t start = 0;
    for (auto const& text : texts) {
        std::size_t const end = answer.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "python3 did not answer every text";
        EXPECT_EQ(to_hex(lossy_utf8(text)), answer.substr(start, end - start)) << ::testing::PrintToString(text);
        start = end + 1;
    }
}

// A run of ASCII is cut by bytes, eight at a time: wherever the first other character falls, inside
// a word of eight or after it, before the limit or past it, the cut is the same number of characters.
TEST(Utf8, CutCharsCountsAcrossAsciiRunsOfAnyLength) {
    // Example with prefix 2, other "中" and limit 3: the prefix gives 2 bytes; the remaining limit
    // of 1 takes the whole of "中", adding 3 bytes; nothing is left for the suffix, so the cut is 5
    // bytes. Prefixes up to 19 place the other character in the first, second and third word of
    // eight bytes.
    std::string const suffix = "bcdefghij";
    for (std::string_view const other : {"中"sv, "é"sv, "\xFF"sv, "\xF0\x9F\x98"sv}) {
        // A bad byte is a character of its own; so is each byte of a truncated sequence.
        std::size_t const other_chars = other == "\xF0\x9F\x98"sv ? 3 : 1;
        for (std::size_t prefix = 0; prefix < 20; ++prefix) {
            std::string const text = std::string(prefix, 'a') + std::string(other) + suffix;
            // The limit runs two units past the end of the text, which checks that larger limits
            // return the whole text.
            for (std::size_t limit = 0; limit <= prefix + other_chars + suffix.size() + 2; ++limit) {
                std::size_t expected = std::min(limit, prefix);
                if (limit > prefix) {
                    std::size_t const taken = std::min(limit - prefix, other_chars);
                    // A multi-unit `other` is the truncated emoji, whose units are one byte each,
                    // so the number of units taken is also the number of bytes taken.
                    expected += other_chars == 1 ? other.size() : taken;
                    expected += std::min(limit - prefix - taken, suffix.size());
                }
                EXPECT_EQ(cut_chars(text, limit).size(), expected)
                    << ::testing::PrintToString(text) << " limit " << limit;
            }
        }
    }
}

// Backward scans (cut_bytes, tail_bytes, tail_chars, trim_end) must agree with forward decoding
// on any bytes, including runs of invalid ones.
TEST(Utf8, BackwardScansAgreeWithForwardDecodingOnRandomBytes) {
    std::mt19937 random(20261215);
    // Spaces, U+00A0 and U+3000 sit beside lone lead bytes and continuation bytes, so trim_end's
    // backward scan meets white space next to invalid bytes.
    std::string const fragments[] = {"a",    " ",    "\x80", "\xBF", "\xC2", "\xE0",     "\xED",        "\xF0",
                                     "\xF4", "\xFF", "é",    "中",   "😀",    "\xC2\xA0", "\xE3\x80\x80"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int i = 0; i < 12; ++i) text += fragments[pick(random)];

        // Unit boundaries found by decoding forwards.
        std::vector<std::size_t> boundaries;
        std::size_t const units = count_scalars(text);
        // cut_chars with i units gives the i-th boundary. The boundaries rise from 0, and the
        // assert checks that the last one is the text's size.
        for (std::size_t i = 0; i <= units; ++i) boundaries.push_back(cut_chars(text, i).size());
        ASSERT_EQ(boundaries.back(), text.size());

        for (std::size_t i = 0; i <= units; ++i)
            ASSERT_EQ(std::string(cut_chars(text, i)) + std::string(tail_chars(text, units - i)), text);
        for (std::size_t k = 0; k <= text.size(); ++k) {
            // upper_bound finds the first boundary above k. The one before it is the largest
            // boundary not above k, and it always exists because the first boundary is 0. Example:
            // "a中b" has boundaries {0,1,4,5}, so k=3 gives 1.
            auto const below = *std::prev(std::upper_bound(boundaries.begin(), boundaries.end(), k));
            ASSERT_EQ(cut_bytes(text, k).size(), below) << ::testing::PrintToString(text) << " k=" << k;
            // The smallest boundary at or above size-k marks where the longest allowed suffix
            // starts. For "a中b" with k=3 that is lower_bound(2)=4, so the suffix is 1 byte, "b".
            auto const above = *std::lower_bound(boundaries.begin(), boundaries.end(), text.size() - k);
            ASSERT_EQ(tail_bytes(text, k).size(), text.size() - above) << ::testing::PrintToString(text) << " k=" << k;
        }
        auto const trimmed = trim(text);
        // On any bytes, trimming both ends at once must give the same view as trimming the end
        // first and then the start.
        EXPECT_EQ(trim_start(trim_end(text)), trimmed);
    }
}

// Invalid bytes are never white space. In "\xC2 a", C2 is followed by a space, so it is an invalid
// lone byte and not the start of U+00A0. In "a \xA0", the trailing stray A0 stops trim_end, so the
// space before it stays.
TEST(Utf8, TrimRemovesWhiteSpaceOnly) {
    struct Case {
        std::string_view text;
        std::string_view start; // trim_start
        std::string_view end;   // trim_end
        std::string_view both;  // trim
    };
    Case const cases[] = {
        {""sv, ""sv, ""sv, ""sv},
        {" \t\n"sv, ""sv, ""sv, ""sv},
        {"  a b  "sv, "a b  "sv, "  a b"sv, "a b"sv},
        {"\t\n\v\f\r x\xE3\x80\x80"sv, "x\xE3\x80\x80"sv, "\t\n\v\f\r x"sv, "x"sv},       // U+3000
        {"\xC2\xA0中文\xE2\x80\x83"sv, "中文\xE2\x80\x83"sv, "\xC2\xA0中文"sv, "中文"sv}, // U+00A0, U+2003
        {"\xC2\x85"
         "a\xE2\x80\xA8"sv,
         "a\xE2\x80\xA8"sv,
         "\xC2\x85"
         "a"sv,
         "a"sv}, // U+0085, U+2028
        {"\xE2\x80\x8B"
         "a"sv,
         "\xE2\x80\x8B"
         "a"sv,
         "\xE2\x80\x8B"
         "a"sv,
         "\xE2\x80\x8B"
         "a"sv}, // U+200B
        {"\xEF\xBB\xBF"
         "a"sv,
         "\xEF\xBB\xBF"
         "a"sv,
         "\xEF\xBB\xBF"
         "a"sv,
         "\xEF\xBB\xBF"
         "a"sv}, // U+FEFF
        {" 😀 "sv, "😀 "sv, " 😀"sv, "😀"sv},
        // Invalid bytes are never white space, even when they look like the start of one.
        {" \xFF "sv, "\xFF "sv, " \xFF"sv, "\xFF"sv},
        {"\xC2 a"sv, "\xC2 a"sv, "\xC2 a"sv, "\xC2 a"sv},
        {"a \xA0"sv, "a \xA0"sv, "a \xA0"sv, "a \xA0"sv},
        {"a\xE3\x80"sv, "a\xE3\x80"sv, "a\xE3\x80"sv, "a\xE3\x80"sv},
    };
    for (auto const& c : cases) {
        auto const shown = ::testing::PrintToString(std::string(c.text));
        EXPECT_EQ(trim_start(c.text), c.start) << shown;
        EXPECT_EQ(trim_end(c.text), c.end) << shown;
        EXPECT_EQ(trim(c.text), c.both) << shown;
    }
}

// A one-character string trims to empty only when that character is white space, and both trims
// must agree. The values are collected in increasing order, so comparing with the sorted list
// proves that the 25 code points, and only those, are trimmed.
TEST(Utf8, WhiteSpaceIsExactlyTheTwentyFiveCodePoints) {
    std::vector<char32_t> const expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    std::vector<char32_t> trimmed;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string const s = encode(c);
        bool const start = trim_start(s).empty();
        ASSERT_EQ(trim_end(s).empty(), start) << std::hex << static_cast<unsigned>(c);
        if (start) trimmed.push_back(c);
    }
    EXPECT_EQ(trimmed, expected);
}

// '@', '[', '`' and '{' lie just outside 'A'..'Z' and 'a'..'z', so they check both ends of the
// letter range. "ÄÖ" stays as it is because its bytes are not ASCII.
TEST(Utf8, AsciiLowerTouchesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower(""), "");
    EXPECT_EQ(ascii_lower("HeLLo, World 09@[`{"), "hello, world 09@[`{");
    EXPECT_EQ(ascii_lower("ÄÖ中文ABC😀"), "ÄÖ中文abc😀");
    EXPECT_EQ(ascii_lower("\xFF"
                          "A\xC3"sv),
              "\xFF"
              "a\xC3"sv);
}

} // namespace
} // namespace korvane::text
