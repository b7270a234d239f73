/*
 * Tests reading tool argument texts into each tool's record through `tool_args::parse`. The tests
 * cover the split between strict and lenient counts, alias keys, required fields, nested records
 * and optional lists, the array form and the text around a record, and the skipping of unknown
 * keys. Three helpers share the work: `error_of` turns one read into either its error text or a
 * fixed success marker, `expect_errors` compares that text against a table, and `read_ok` expects
 * success and returns the record for field checks. Each expected error carries an exact line and
 * column, so a change to the reader shows up here as a changed position.
 */
#include "engine/capabilities/tools/args/tool_args.hpp"

#include "engine/capabilities/tools/args/agent_args.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/shell_args.hpp"
#include "engine/capabilities/tools/args/web_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbrell {
namespace {

// One input text and the full error text it must produce, position included.
struct ErrorCase {
    std::string text;
    std::string_view error;
};

// A success becomes a marker string instead of an error, so `EXPECT_EQ` reports it as a plain
// mismatch rather than needing a separate check.
template <class Args>
std::string error_of(std::string_view text) {
    auto const r = tool_args::parse<Args>(text);
    return r ? "(read without error)" : r.error().text();
}

// Each row is checked on its own, and a failing row prints its input text.
template <class Args>
void expect_errors(std::initializer_list<ErrorCase> cases) {
    for (auto const& c : cases) EXPECT_EQ(error_of<Args>(c.text), c.error) << c.text;
}

// On failure, this records the error and returns a default record, so the caller's field checks
// still run and report their own mismatches.
template <class Args>
Args read_ok(std::string_view text) {
    auto r = tool_args::parse<Args>(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
    return r ? *r : Args{};
}

// web_search, bash, list and web_fetch counts are strict: they refuse null, numeric strings,
// floats even without a fraction, and negatives. grep's counts are lenient and accept all of
// these.
TEST(ToolArgs, StrictAndLenientCountsDiffer) {
    // An absent `max_results` keeps the record's default of 8.
    EXPECT_EQ(read_ok<web_search::Args>(R"({"query":"q"})").max_results, 8u);
    EXPECT_EQ(read_ok<web_search::Args>(R"({"query":"q","max_results":0})").max_results, 0u);
    // For `{"max_results":5}`, the missing `query` is reported at column 17, the closing brace,
    // because required fields are only checked once the object ends.
    expect_errors<web_search::Args>({
        {R"({"query":"q","max_results":null})", "invalid type: null, expected usize at line 1 column 31"},
        {R"({"query":"q","max_results":"5"})", "invalid type: string \"5\", expected usize at line 1 column 30"},
        {R"({"query":"q","max_results":5.0})",
         "invalid type: floating point `5.0`, expected usize at line 1 column 30"},
        {R"({"query":"q","max_results":-5})", "invalid value: integer `-5`, expected usize at line 1 column 29"},
        {R"({"max_results":5})", "missing field `query` at line 1 column 17"},
    });
    // The string " 3 " is trimmed to 3. The second field is left absent because the text does not
    // give it.
    EXPECT_EQ(read_ok<grep::Args>(R"({"pattern":"p","max_results":"20","context":" 3 "})"),
              (grep::Args{"p", std::nullopt, 20u, 3u}));
    // For lenient counts, null and the empty string both mean absent, not zero.
    EXPECT_EQ(read_ok<grep::Args>(R"({"pattern":"p","max_results":null,"context":""})"),
              (grep::Args{"p", std::nullopt, std::nullopt, std::nullopt}));

    // The 64-bit number and the count take the same range under different names.
    EXPECT_EQ(read_ok<bash::Args>(R"({"command":"ls","timeout":null})").timeout, std::nullopt);
    // The largest 64-bit unsigned integer is accepted as a plain JSON integer.
    EXPECT_EQ(read_ok<bash::Args>(R"({"command":"ls","timeout":18446744073709551615})").timeout, 18446744073709551615u);
    // A float in exponent form is echoed in its decoded form: `1e3` appears as `1000.0` in the
    // error.
    expect_errors<bash::Args>({
        {R"({"command":"ls","timeout":30.0})", "invalid type: floating point `30.0`, expected u64 at line 1 column 30"},
        {R"({"command":"ls","timeout":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 29"},
        {R"({"command":"ls","timeout":"30"})", "invalid type: string \"30\", expected u64 at line 1 column 30"},
    });
    expect_errors<list::Args>({{R"({"depth":"2"})", "invalid type: string \"2\", expected usize at line 1 column 12"}});
    expect_errors<web_fetch::Args>(
        {{R"({"url":"u","max_chars":1.5})", "invalid type: floating point `1.5`, expected usize at line 1 column 26"}});
}

// An alias key fills the main field. Given together with the main key, or twice itself, it counts
// as a duplicate of the main field, and errors always name the main field.
TEST(ToolArgs, AliasesFillTheMainFieldAndCountAsIt) {
    EXPECT_EQ(read_ok<open_file::Args>(R"({"path":"a.txt"})").file_path, "a.txt");
    EXPECT_EQ(read_ok<open_file::Args>(R"(["a.txt"])").file_path, "a.txt");
    auto const pat = read_ok<ast_grep::Args>(R"({"pat":"$A + $B"})");
    EXPECT_EQ(pat.pattern, "$A + $B");
    EXPECT_TRUE(pat.paths.empty());
    EXPECT_EQ(pat.lang, std::nullopt);
    // For the duplicate case, the position is the end of the second key, column 23. The key "Path"
    // is not an alias, because matching is exact and case-sensitive.
    expect_errors<open_file::Args>({
        {R"({"file_path":"a","path":"b"})", "duplicate field `file_path` at line 1 column 23"},
        {R"({"path":"a","path":"b"})", "duplicate field `file_path` at line 1 column 18"},
        {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"Path":"a"})", "missing field `file_path` at line 1 column 12"},
        {"[]", "invalid length 0, expected struct Args with 1 element at line 1 column 2"},
    });
    // `paths` must be a sequence when present; a null is refused rather than read as empty.
    expect_errors<ast_grep::Args>({
        {R"({"pat":"x","pattern":"y"})", "duplicate field `pattern` at line 1 column 20"},
        {R"({"pat":"x","paths":null})", "invalid type: null, expected a sequence at line 1 column 23"},
        {R"({"pat":"x","paths":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
    });
}

// An integer `confidence` of 1 is read into the float field. `line_start` takes the full 32-bit
// unsigned range, up to 4294967295.
TEST(ToolArgs, RequiredFieldsAreCheckedInRecordOrder) {
    auto const finding = read_ok<report_finding::Args>(
        R"({"title":"t","body":"b","priority":"P1","confidence":1,"file_path":"a.cpp","line_start":4294967295})");
    EXPECT_EQ(finding.confidence, 1.0f);
    EXPECT_EQ(finding.line_start, 4294967295u);
    EXPECT_EQ(finding.line_end, std::nullopt);
    EXPECT_EQ(read_ok<report_finding::Args>(
                  R"({"title":"t","body":"b","priority":"P1","confidence":0.85,"file_path":"a","line_start":1,)"
                  R"("line_end":3,"suggestion":"s","suggested_code":null})")
                  .confidence,
              0.85f);

    std::string const required = R"({"title":"t","body":"b","priority":"P1","confidence":0.5,"file_path":"a")";
    // The last two rows show the order of checks. A duplicate key is refused before its value's
    // type is looked at, and a wrong type is reported while reading, before the end-of-object
    // check for a missing `title`.
    expect_errors<report_finding::Args>({
        {"{}", "missing field `title` at line 1 column 2"},
        {R"({"title":"t","body":"b","priority":"P1","file_path":"a","line_start":1})",
         "missing field `confidence` at line 1 column 71"},
        {required + R"(,"line_start":-3})", "invalid value: integer `-3`, expected u32 at line 1 column 88"},
        {required + R"(,"line_start":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 96"},
        {required + R"(,"line_start":1,"line_end":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 101"},
        {required + R"(,"line_start":1,"confidence":"high"})", "duplicate field `confidence` at line 1 column 100"},
        {R"({"confidence":"high"})", "invalid type: string \"high\", expected f32 at line 1 column 20"},
    });
    expect_errors<edit::Args>({
        {R"({"file_path":"a","old_string":"x"})", "missing field `new_string` at line 1 column 34"},
        {R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 71"},
    });
    // Boolean fields are strict: the string "true" and null are both refused.
    expect_errors<search_replace::Args>({
        {R"({"search":"a","replace":"b","regex":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 42"},
        {R"({"search":"a","replace":"b","regex":null})", "invalid type: null, expected a boolean at line 1 column 40"},
    });
    // An absent `regex` reads as false.
    EXPECT_FALSE(read_ok<search_replace::Args>(R"({"search":"a","replace":"b"})").regex);
    expect_errors<write::Args>(
        {{R"({"FILE_PATH":"a","content":""})", "missing field `file_path` at line 1 column 30"}});
    expect_errors<memory::Args>({{R"({"content":"c"})", "missing field `action` at line 1 column 15"}});
    expect_errors<use_skill::Args>(
        {{R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"}});

    // Texts are kept exactly as decoded: no trimming, an empty string is present.
    EXPECT_EQ(read_ok<write::Args>(R"({"file_path":" a\u0009","content":""})"), (write::Args{" a\t", ""}));
    // An empty string counts as given, so `scope` is "" rather than absent.
    EXPECT_EQ(read_ok<memory::Args>(R"({"action":"add","scope":""})").scope, "");
}

// `offset` and `limit` here are lenient counts: the string "10" and the float 5.0 are both read.
TEST(ToolArgs, NestedRecordsAndOptionalLists) {
    auto const plain = read_ok<read::Args>(R"({"file_path":"a","offset":"10","limit":5.0})");
    EXPECT_EQ(plain.offset, 10u);
    EXPECT_EQ(plain.limit, 5u);
    EXPECT_EQ(plain.ranges, std::nullopt);
    EXPECT_EQ(read_ok<read::Args>(R"({"file_path":"a","ranges":null})").ranges, std::nullopt);
    // A null `ranges` leaves the optional empty, while an empty array gives an empty list that is
    // present.
    EXPECT_EQ(read_ok<read::Args>(R"({"file_path":"a","ranges":[]})").ranges, std::vector<read::RangeArg>{});
    // Each range may be an object or an array. An empty object or an empty array gives a range
    // with both fields absent, and `[3]` fills only `offset`.
    EXPECT_EQ(read_ok<read::Args>(R"({"file_path":"a","ranges":[{},{"offset":"1","limit":2},[3],[]]})").ranges,
              (std::vector<read::RangeArg>{{}, {1u, 2u}, {3u, std::nullopt}, {}}));
    // `[[1,2,3]]` fails at column 33, on the third element, because a range array holds at most
    // two elements.
    expect_errors<read::Args>({
        {R"({"file_path":"a","ranges":{}})", "invalid type: map, expected a sequence at line 1 column 26"},
        {R"({"file_path":"a","ranges":[5]})",
         "invalid type: integer `5`, expected struct RangeArg at line 1 column 28"},
        {R"({"file_path":"a","ranges":[[1,2,3]]})", "trailing characters at line 1 column 33"},
        {R"({"file_path":"a","ranges":[{"offset":-2}]})",
         "negative or non-finite value not allowed at line 1 column 39"},
    });

    // `FileEdit` entries may be objects or two-element arrays. An absent `contract` defaults to
    // the empty string.
    auto const edits = read_ok<parallel_edit::Args>(R"({"files":[{"path":"a","instruction":"i"},["b","j"]]})");
    EXPECT_EQ(edits.files, (std::vector<parallel_edit::FileEdit>{{"a", "i"}, {"b", "j"}}));
    EXPECT_EQ(edits.contract, "");
    expect_errors<parallel_edit::Args>({
        {R"({"files":[{"path":"a"}]})", "missing field `instruction` at line 1 column 22"},
        {R"({"files":[["a"]]})", "invalid length 1, expected struct FileEdit with 2 elements at line 1 column 15"},
        {R"({"files":[],"contract":null})", "invalid type: null, expected a string at line 1 column 27"},
        {R"({"files":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"files":["a"]})", "invalid type: string \"a\", expected struct FileEdit at line 1 column 13"},
    });
}

// The array form fills fields in record order. Trailing optional fields may be left out, but
// required ones may not. Whitespace around the record is allowed.
TEST(ToolArgs, ArrayFormAndTheTextAroundTheRecord) {
    EXPECT_EQ(read_ok<bash::Args>(R"(["ls"])"), (bash::Args{"ls", std::nullopt}));
    EXPECT_EQ(read_ok<bash::Args>(" [ \"ls\" , 30 ] \n"), (bash::Args{"ls", 30u}));
    // Because every field of `list::Args` is optional, `[]` and `{}` both give the default record.
    EXPECT_EQ(read_ok<list::Args>("[]"), list::Args{});
    EXPECT_EQ(read_ok<list::Args>("{}"), list::Args{});
    EXPECT_EQ(read_ok<web_search::Args>(R"(["q"])").max_results, 8u);
    expect_errors<bash::Args>({
        {"[]", "invalid length 0, expected struct Args with 2 elements at line 1 column 2"},
        {R"(["ls",1,2])", "trailing characters at line 1 column 9"},
        {R"(["ls",])", "trailing comma at line 1 column 7"},
        {R"({"command":"ls"} x)", "trailing characters at line 1 column 18"},
        {R"({"command":"ls"}{})", "trailing characters at line 1 column 17"},
        {R"("ls")", "invalid type: string \"ls\", expected struct Args at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct Args at line 1 column 1"},
        {"null", "invalid type: null, expected struct Args at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t", "EOF while parsing a value at line 2 column 1"},
        {R"({"command":"ls")", "EOF while parsing an object at line 1 column 15"},
        {R"({"command" "ls"})", "expected `:` at line 1 column 12"},
        {R"({"command":"l\s"})", "invalid escape at line 1 column 15"},
        {"{\n  \"command\": \"ls\",\n  \"timeout\": 1.5\n}",
         "invalid type: floating point `1.5`, expected u64 at line 3 column 16"},
    });
    // `read::Args` takes at most four elements in array form, so the fifth element, at column 15,
    // is refused.
    expect_errors<read::Args>({{R"(["a",1,2,null,5])", "trailing characters at line 1 column 15"}});
}

// Unknown keys are skipped whatever value they hold, and repeats of them are not counted as
// duplicates. "Command", with a capital letter, is unknown and therefore skipped.
TEST(ToolArgs, UnknownKeysAreSkippedWhateverTheyHold) {
    EXPECT_EQ(read_ok<bash::Args>(
                  R"({"x":{"a":[1,{"b":null}]},"command":"ls","y":[1e999,"\u0000"],"x":-0.5,"Command":5,"z":true})"),
              (bash::Args{"ls", std::nullopt}));
    // Deep values are only scanned, so the nesting limit does not apply to them.
    std::string const deep = std::string(500, '[') + std::string(500, ']');
    // Nesting 500 deep under an unknown key is read, while 127 levels under a known field exceed
    // the limit (see lenient_number_test.cpp).
    EXPECT_EQ(read_ok<bash::Args>(R"({"deep":)" + deep + R"(,"command":"ls"})").command, "ls");
    // Skipped values are still scanned, so a syntax error inside one fails the whole read.
    expect_errors<bash::Args>({
        {R"({"x":[1,],"command":"ls"})", "expected value at line 1 column 9"},
        {R"({"x":tru,"command":"ls"})", "expected ident at line 1 column 9"},
        {R"({"x":"open,"command":"ls"})", "expected `,` or `}` at line 1 column 13"},
    });
}

} // namespace
} // namespace nimbrell
