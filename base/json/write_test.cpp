#include "base/json/write.hpp"

#include "base/json/reader.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::json {
namespace {

using namespace std::string_literals;

// Runs python3's json.dumps (compact separators, non-ASCII kept, keys sorted as `Value` keeps
// them) on each line of `inputs` and returns its output lines.
std::vector<std::string> python_compact(std::vector<std::string> const& inputs) {
    return testing::python_lines("import json, sys\n"
                                 "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                                 "    v = json.loads(line)\n"
                                 "    print(json.dumps(v, separators=(\",\", \":\"), ensure_ascii=False,\n"
                                 "                     sort_keys=True))\n",
                                 inputs);
}

TEST(WriteCompact, MatchesPythonForStringsIntegersAndStructure) {
    std::vector<std::string> inputs = {
        R"(null)",
        R"(true)",
        R"([false, true, null])",
        R"(0)",
        R"(18446744073709551615)",
        R"(-9223372036854775808)",
        R"("")",
        R"("plain ASCII with / slash")",
        R"("quote \" backslash \\ slash \/")",
        R"("\b\f\n\r\t")",
        R"("\u007f DEL stays, \u0080 and \u009f too")",
        R"("中文 é \ud83d\ude00 \u2028 \u2029 \ufeff")",
        "\"raw UTF-8: 中文 😀 é\"",
        R"({"z": 1, "a": [1, 2, {"y": null, "b": "x"}], "\u00e9": 2, "e": 3, "": {}})",
        R"([[], {}, [[]], {"a": {"b": {"c": []}}}])",
        R"({"ab": 1, "a": 2, "b": 3, "aa": 4, "B": 5})",
        R"([1.0, 1.5, 0.1, -2.25, 123456.789, 1e15, 0.0001, 5e-324])",
    };
    std::string all_controls = "\"";
    for (int c = 0; c < 0x20; ++c) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        all_controls += escape;
    }
    inputs.push_back(all_controls + "\"");

    auto const expected = python_compact(inputs);
    ASSERT_EQ(expected.size(), inputs.size()) << "python3 did not answer every line";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto const value = parse(inputs[i]);
        ASSERT_TRUE(value) << inputs[i] << ": " << value.error().text();
        EXPECT_EQ(write_compact(*value), expected[i]) << inputs[i];
        EXPECT_EQ(write_canonical(*value), expected[i]) << inputs[i];
    }
}

// Runs python3's json.dumps (non-ASCII kept) on each of `texts`, given to it as hex so that its
// input does not go through our writer, and returns its output lines.
std::vector<std::string> python_dumps(std::vector<std::string> const& texts) {
    std::vector<std::string> hex_lines;
    for (auto const& text : texts) {
        std::string line;
        for (unsigned char const c : text) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            line += hex;
        }
        hex_lines.push_back(std::move(line));
    }
    return testing::python_lines("import json, sys\n"
                                 "for line in open(sys.argv[1]):\n"
                                 "    text = bytes.fromhex(line.strip()).decode(\"utf-8\")\n"
                                 "    print(json.dumps(text, ensure_ascii=False))\n",
                                 hex_lines);
}

// The writer copies sixteen bytes at a time and takes long texts in pieces: an escape at every
// offset of a block, escapes side by side, and a long text of code, prose and Chinese that spans
// several pieces must all come out as python3 writes them.
TEST(WriteCompact, StringsMatchPythonAtEveryOffsetAndLength) {
    std::vector<std::string> texts;
    for (std::string_view const special : {"\"", "\n", "\x01", "\\\\", "é", "😀"}) {
        for (std::size_t length = 1; length <= 40; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'x');
                text.replace(at, 1, special);
                texts.push_back(text);
            }
        }
    }
    std::string_view const pieces[] = {"fn main() {\n    println!(\"{}\", x);\n}\n", "路径 \"C:\\dev\" 不存在。",
                                       "plain prose of a sentence or so. ", "\t\x1f\x7f/", "😀é"};
    std::string long_text;
    for (std::size_t i = 0; long_text.size() < 300'000; ++i) long_text += pieces[(i * 7 + i / 5) % std::size(pieces)];
    texts.push_back(long_text);

    auto const expected = python_dumps(texts);
    ASSERT_EQ(expected.size(), texts.size()) << "python3 did not answer every line";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string out = "prefix";
        append_json(out, texts[i]);
        EXPECT_EQ(out, "prefix" + expected[i]) << "text " << i << " of " << texts[i].size() << " bytes";
    }

    // A bad byte at the end of a long non-ASCII text sends it down the slow path after it was
    // written the fast way: what was written first must be gone.
    std::string out;
    append_json(out, long_text + "\xFF");
    EXPECT_EQ(out, expected.back().substr(0, expected.back().size() - 1) + "\uFFFD\"");
}

TEST(WriteCompact, FloatsTakeTheirShortestFormAndNullWhenNotFinite) {
    // Python writes some of these differently ("1e+20", "1e-05", NaN): records written here are
    // compared with texts of the format's other writers, which use these forms.
    struct FloatCase {
        double value;
        std::string_view text;
    };
    FloatCase const cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {30.0, "30.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {1.2345e20, "1.2345e20"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {123456789.125, "123456789.125"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text) << c.text;
        EXPECT_EQ(write_compact(Value(c.value)), c.text) << c.text;
    }
    EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(write_compact(Value(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(write_compact(Value(std::numeric_limits<double>::infinity())), "null");

    struct SingleCase {
        float value;
        std::string_view text;
    };
    SingleCase const singles[] = {
        {0.1f, "0.1"},   {0.78f, "0.78"},     {1.0f, "1.0"},   {1e12f, "1000000000000.0"},
        {1e13f, "1e13"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e38"},
    };
    for (auto const& c : singles) {
        std::string out;
        append_json(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
    std::string out;
    append_json(out, std::numeric_limits<float>::infinity());
    EXPECT_EQ(out, "null");
}

TEST(WriteCompact, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    Value const v = "a\xFF"
                    "b\xE4\xB8"
                    "c\xED\xA0\x80"s;
    EXPECT_EQ(write_compact(v), "\"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFD\"");
    // And what comes out reads back.
    EXPECT_TRUE(parse(write_compact(v)));
}

// A record type with a writer of its own, found by argument-dependent lookup.
namespace call_sample {
struct Call {
    std::string id;
    std::string name;
    std::string arguments;
};

void append_json(std::string& out, Call const& call) {
    ObjectWriter(out).field("id", call.id).field("name", call.name).field("arguments", call.arguments).close();
}
} // namespace call_sample

TEST(ObjectWriter, WritesMembersInCallOrder) {
    std::vector<call_sample::Call> const calls = {{"c1", "read_file", R"({"path":"a"})"}};
    std::optional<std::string> const none;
    std::string out;
    ObjectWriter(out)
        .field("role", "User")
        .field("text", "hi\n")
        .field("tool_calls", calls)
        .field("tool_call_id", none)
        .field("is_error", false)
        .field("elapsed_ms", std::uint64_t{12})
        .field("offset", -3)
        .field("utilization", 0.1f)
        .field("schema", Value::parse(R"({"b":1,"a":2})"))
        .raw("extra", "[1,2]")
        .close();
    EXPECT_EQ(out, R"({"role":"User","text":"hi\n","tool_calls":[{"id":"c1","name":"read_file",)"
                   R"("arguments":"{\"path\":\"a\"}"}],"tool_call_id":null,"is_error":false,"elapsed_ms":12,)"
                   R"("offset":-3,"utilization":0.1,"schema":{"a":2,"b":1},"extra":[1,2]})");

    std::string empty;
    ObjectWriter(empty).field("list", std::vector<int>{}).close();
    EXPECT_EQ(empty, R"({"list":[]})");
}

} // namespace
} // namespace korvane::json
