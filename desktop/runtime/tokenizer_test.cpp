/*
 * Tests the byte-level BPE tokenizer in two ways. Small hand-written definitions check merge
 * ranking, how added tokens are cut out, the encoding failures and the load errors. Then the
 * built-in DeepSeek definition is compared with a reference encoder. That encoder runs under Node,
 * started from a Python helper, over a corpus plus texts that often separate encoders. The
 * reference test passes the texts as a JSON file in a temporary directory and reads back a JSON
 * array of id lists in the same order.
 */
#include "desktop/runtime/tokenizer.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "desktop/runtime/tokenizer_definitions.hpp"
#include "testing/python_oracle.hpp"
#include "testing/source_path.hpp"
#include "testing/temp_dir.hpp"

namespace korvane::tokenizer {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a missing file yields an empty string, which reference_texts
// reports through its EXPECT_FALSE.
std::string read_file(fs::path const& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A small byte-level definition: the letters a, b, c, the pairs ab and bc, and two added tokens of
// which one is a prefix of the other.
std::string small_definition(std::string_view merges) {
    // The merges text is spliced in as the model's "merges" value, and the trailing "}}" closes
    // the model and the outer object, so callers must pass a complete JSON array of merges.
    return R"({"version":"1.0","normalizer":null,
      "pre_tokenizer":{"type":"Sequence","pretokenizers":[
        {"type":"Split","pattern":{"Regex":"\\p{N}+"},"behavior":"Isolated","invert":false},
        {"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]},
      "added_tokens":[{"id":10,"content":"<x>"},{"id":11,"content":"<x>y"}],
      "model":{"type":"BPE","vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4,"1":5,"2":6,"12":7,"Ġ":8},
               "merges":)" +
           std::string(merges) + "}}";
}

// Traces: with "a b" ranked first, "abc" merges a+b into 3 and leaves c as 2; with "b c" first it
// becomes a (0) and bc (4). The Split step makes "ab12c" into the words "ab", "12" and "c", which
// give 3, 7 and 2.
TEST(TokenizerTest, MergesByRankAndCutsOutTheLongestAddedToken) {
    struct Case {
        std::string_view merges;
        std::string_view text;
        std::vector<std::uint32_t> ids;
    };
    // In "a<x>yb<x>" the longer added token "<x>y" (11) wins at the first position and only "<x>"
    // (10) fits at the end. In "a b" the space maps to Ġ (8), so a and b are no longer adjacent
    // and do not merge.
    Case const cases[] = {
        {R"(["a b","b c"])", "abc", {3, 2}},
        {R"(["b c","a b"])", "abc", {0, 4}},
        {R"([["a","b"],["b","c"]])", "abc", {3, 2}},
        // Digits are split off first, so "a1" never merges across the boundary.
        {R"(["1 2","a b"])", "ab12c", {3, 7, 2}},
        {R"(["a b"])", "a<x>yb<x>", {0, 11, 1, 10}},
        {R"(["a b"])", "a b", {0, 8, 1}},
        {R"(["a b"])", "", {}},
    };
    for (auto const& c : cases) {
        auto tokenizer = Tokenizer::load(small_definition(c.merges));
        ASSERT_TRUE(tokenizer) << tokenizer.error();
        auto ids = (*tokenizer)->encode(c.text);
        ASSERT_TRUE(ids) << ids.error();
        EXPECT_EQ(*ids, c.ids) << c.merges << " " << c.text;
    }
}

TEST(TokenizerTest, RefusesWhatItCannotEncode) {
    auto tokenizer = Tokenizer::load(small_definition(R"(["a b"])"));
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    // Invalid UTF-8, and a byte outside this small vocabulary with no unknown token to stand in.
    EXPECT_EQ((*tokenizer)->count("a\xff").error(), "text is not valid UTF-8");
    // 'd' is byte 100, and the vocabulary has no token for it.
    EXPECT_EQ((*tokenizer)->count("d").error(), "the vocabulary has no token for byte 100");
}

TEST(TokenizerTest, LoadNamesWhatIsWrongOrUnsupported) {
    struct Case {
        std::string definition;
        std::string error_start;
    };
    std::string const good = small_definition(R"(["a b"])");
    // Replaces only the first occurrence of `from`; every `from` used below must occur in the good
    // definition.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The checks use starts_with because some errors append details, such as the
    // regular-expression library's message after "pattern (unclosed: ".
    Case const cases[] = {
        {"{not json", "the definition is not a JSON object"},
        {replaced(R"("type":"BPE")", R"("type":"WordPiece")"), "unsupported model WordPiece"},
        {replaced(R"("type":"Split")", R"("type":"Whitespace")"), "unsupported pre-tokenizer Whitespace"},
        {replaced(R"(\\p{N}+)", "(unclosed"), "pattern (unclosed: "},
        {replaced(R"("Isolated")", R"("Contiguous")"), "unsupported Split behavior Contiguous"},
        {replaced(R"("normalizer":null)", R"("normalizer":{"type":"NFKC"})"), "unsupported normalizer NFKC"},
        {replaced(R"(["a b"])", R"(["a c"])"), "merge a c names a token outside the vocabulary"},
        {replaced(R"("vocab":{)", R"("vocab_missing":{)"), "malformed definition: "},
    };
    for (auto const& c : cases) {
        auto tokenizer = Tokenizer::load(c.definition);
        ASSERT_FALSE(tokenizer) << c.error_start;
        EXPECT_TRUE(tokenizer.error().starts_with(c.error_start)) << tokenizer.error();
    }
}

// The texts compared with the reference: each corpus file whole and line by line, and the cases
// where encoders usually part ways.
std::vector<std::string> reference_texts() {
    std::vector<std::string> texts;
    // Each corpus file is added whole and then line by line; getline drops the newline, so the
    // single lines carry no trailing "\n".
    for (char const* name : {"code.txt", "prose.txt", "cjk.txt"}) {
        std::string const text = read_file(testing::testdata_dir(__FILE__) / "tokenizer_corpus" / name);
        EXPECT_FALSE(text.empty()) << name;
        texts.push_back(text);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) texts.push_back(line);
    }
    std::string long_run;
    // 300 repetitions give a 2700-byte word with no split points, like the 3000-byte run of 'a'
    // below, so merging works over very long words.
    for (int i = 0; i < 300; ++i) long_run += "tokenizer";
    texts.insert(texts.end(), {
                                  "",
                                  " ",
                                  "\n\n\n",
                                  "    indented\r\n\twith CRLF\r\n",
                                  "a    b     \n   c",
                                  "1234567890 3.14159 -42 1e-9",
                                  "<｜User｜>你好<｜Assistant｜>Hi!<｜end▁of▁sentence｜>",
                                  "<｜fim▁begin｜>def f():<｜fim▁hole｜><｜fim▁end｜>",
                                  "don't they'll we're I'M",
                                  std::string(3000, 'a'),
                                  long_run,
                                  "###***!!!???...,,,;;;",
                                  "💡🔥 テスト 한국어 中文 mixed",
                              });
    return texts;
}

TEST(TokenizerTest, DeepSeekDefinitionMatchesTheReferenceEncoder) {
    auto tokenizer = Tokenizer::load(deepseek_definition());
    ASSERT_TRUE(tokenizer) << tokenizer.error();

    std::vector<std::string> const texts = reference_texts();
    testing::TempDir dir;
    {
        std::ofstream file(dir / "texts.json", std::ios::binary);
        file << json::Value(texts).dump();
    }
    // Three levels up from desktop/runtime/tokenizer_test.cpp is the source root, which the script
    // receives as its second argument.
    fs::path const root = testing::source_path(__FILE__).parent_path().parent_path().parent_path();
    fs::path const script = testing::testdata_dir(__FILE__) / "reference_tokens.js";
    // When node exits with an error, its stderr is written after "node failed: ", so the is_array
    // assertion fails and shows the first 2000 characters of that message.
    std::string const output = testing::run_python(
        "import subprocess, sys\n"
        "r = subprocess.run(['node', sys.argv[1], sys.argv[2], sys.argv[3]], capture_output=True)\n"
        "sys.stdout.write(r.stdout.decode() if r.returncode == 0 else 'node failed: ' + r.stderr.decode())\n",
        {script.string(), root.string(), (dir / "texts.json").string()});
    json::Value const expected = json::Value::parse(output, nullptr, false);
    ASSERT_TRUE(expected.is_array()) << output.substr(0, 2000);
    ASSERT_EQ(expected.size(), texts.size());

    std::size_t tokens = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto ids = (*tokenizer)->encode(texts[i]);
        ASSERT_TRUE(ids) << ids.error();
        EXPECT_EQ(*ids, expected[i].get<std::vector<std::uint32_t>>()) << "text " << i << ": " << texts[i];
        // count must agree with the length of encode's result for every text.
        EXPECT_EQ((*tokenizer)->count(texts[i]).value(), ids->size());
        tokens += ids->size();
    }
    // Keeps the comparison from passing trivially, for example if the corpus files were read as
    // empty.
    EXPECT_GT(tokens, 1000u);
}

} // namespace
} // namespace korvane::tokenizer
