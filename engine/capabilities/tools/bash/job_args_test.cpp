/*
 * Tests pin the seven readers' results and their exact error messages, including the line and
 * column each failure points at. Unknown keys are skipped, and a record also reads from a JSON
 * array holding its one value. Keys are case-sensitive, and duplicates, trailing text and wrong
 * types fail. The nesting tests count how deep a skipped value may go before the limit fires and
 * where its message points.
 */
#include "engine/capabilities/tools/bash/job_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbrell::json_forms {
namespace {

// One failing text and the full message expected for it, position included.
struct ErrorCase {
    std::string text;
    std::string_view error;
};

// A successful read turns into a marker text, so an unexpected success shows up as a message
// mismatch.
template <class R>
std::string error_of(std::expected<R, korvane::json::ReadError> const& r) {
    return r ? "(read without error)" : r.error().text();
}

TEST(JobArgs, ReadsTheOneKeyAndSkipsTheRest) {
    EXPECT_EQ(read_start_args(R"({"command":"npm run dev","timeout":30})"), StartArgs{"npm run dev"});
    // A one-element array reads by position as the record's one field.
    EXPECT_EQ(read_start_args(R"(["sleep 1"])"), StartArgs{"sleep 1"});
    EXPECT_EQ(read_start_args(R"({"command":"echo \"hi\"\n\u4e2d"})"), StartArgs{"echo \"hi\"\n中"});
    // An empty command reads; what to do with it is left to the tool.
    EXPECT_EQ(read_start_args(R"({"command":""})"), StartArgs{""});
    // Trailing whitespace is allowed, while any other trailing text fails, as the error rows show.
    EXPECT_EQ(read_start_args("{\"command\":\"ls\"}  \n"), StartArgs{"ls"});
    EXPECT_EQ(read_job_args(R"({"job_id":"7"})"), JobArgs{"7"});
    // Skipped keys are not checked for duplicates: x appears twice with different types and the
    // probe still reads.
    EXPECT_EQ(read_command_probe(R"({"command":"cd /tmp && ls","description":"list","x":1,"x":[{}]})"),
              CommandProbe{"cd /tmp && ls"});
    EXPECT_EQ(read_file_path_probe(R"({"file_path":"src/a.rs","old_string":"a","new_string":"b"})"),
              FilePathProbe{"src/a.rs"});
    EXPECT_EQ(read_file_entry_probe(R"({"path":"b.rs","instruction":"rename"})"), FileEntryProbe{"b.rs"});
}

TEST(JobArgs, ReplaceProbeMayHaveNoPath) {
    // A missing key and an explicit null both read as no path.
    EXPECT_EQ(read_optional_path_probe(R"({"search":"a","replace":"b"})"), OptionalPathProbe{});
    EXPECT_EQ(read_optional_path_probe(R"({"path":null,"search":"a"})"), OptionalPathProbe{});
    EXPECT_EQ(read_optional_path_probe(R"({"path":"lib"})"), OptionalPathProbe{"lib"});
    // An empty array also reads as no path, while for StartArgs, whose field is required, [] fails
    // with invalid length 0.
    EXPECT_EQ(read_optional_path_probe("[]"), OptionalPathProbe{});
    EXPECT_EQ(read_optional_path_probe(R"([null])"), OptionalPathProbe{});
    // Column 9 is the 7 itself.
    EXPECT_EQ(error_of(read_optional_path_probe(R"({"path":7})")),
              "invalid type: integer `7`, expected a string at line 1 column 9");
}

TEST(JobArgs, BatchProbeKeepsTheListOrder) {
    auto const r = read_files_probe(R"({"contract":"keep the API",
        "files":[{"path":"z.ts","instruction":"add x"},{"path":"a.ts"}]})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->files, (std::vector<FileEntryProbe>{{"z.ts"}, {"a.ts"}}));
    EXPECT_EQ(read_files_probe(R"({"files":[]})"), FilesProbe{});
    // An entry may itself be a one-element array: ["a"] reads as the entry with path a.
    EXPECT_EQ(read_files_probe(R"({"files":[["a"],{"path":"b"}]})"), (FilesProbe{{{"a"}, {"b"}}}));

    // A missing field points at the closing brace of the object that lacks it. For the second
    // entry that brace is at column 42; for the whole record lacking files it is at column 16.
    ErrorCase const cases[] = {
        {R"({"files":[{"path":"a"},{"instruction":"x"}]})", "missing field `path` at line 1 column 42"},
        {R"({"files":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"files":{"path":"a"}})", "invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"files":["a"]})", "invalid type: string \"a\", expected struct F at line 1 column 13"},
        {R"({"files":[[]]})", "invalid length 0, expected struct F with 1 element at line 1 column 12"},
        {R"({"contract":"c"})", "missing field `files` at line 1 column 16"},
    };
    for (auto const& c : cases) EXPECT_EQ(error_of(read_files_probe(c.text)), c.error) << c.text;
}

// Missing-field errors point at the closing brace, so {"cmd":"ls"} fails at column 12. A duplicate
// points at the end of the repeated key, column 24. Trailing text points at its first character,
// column 17 or 18. Empty text fails at column 0.
TEST(JobArgs, FailuresCarryTheReadersWordingAndPlace) {
    ErrorCase const start_cases[] = {
        {"{}", "missing field `command` at line 1 column 2"},
        {R"({"cmd":"ls"})", "missing field `command` at line 1 column 12"},
        {R"({"Command":"ls"})", "missing field `command` at line 1 column 16"},
        {R"({"command":null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"command":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"command":["ls"]})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"command":"a","command":"b"})", "duplicate field `command` at line 1 column 24"},
        {"[]", "invalid length 0, expected struct StartArgs with 1 element at line 1 column 2"},
        {R"(["ls","pwd"])", "trailing characters at line 1 column 7"},
        {R"(["ls",])", "trailing comma at line 1 column 7"},
        {R"("ls")", "invalid type: string \"ls\", expected struct StartArgs at line 1 column 4"},
        {"null", "invalid type: null, expected struct StartArgs at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct StartArgs at line 1 column 4"},
        {"12", "invalid type: integer `12`, expected struct StartArgs at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"command":"ls"}x)", "trailing characters at line 1 column 17"},
        {R"({"command":"ls"} {"command":"ls"})", "trailing characters at line 1 column 18"},
        {"{\n  \"command\": \"ls\"\n}\n}", "trailing characters at line 4 column 1"},
    };
    for (auto const& c : start_cases) EXPECT_EQ(error_of(read_start_args(c.text)), c.error) << c.text;

    // job_id must be a JSON string; a bare number fails with the same wording as a mistyped
    // command.
    ErrorCase const job_cases[] = {
        {R"({"job_id":7})", "invalid type: integer `7`, expected a string at line 1 column 11"},
        {R"({"job_id":"1","job_id":"1"})", "duplicate field `job_id` at line 1 column 22"},
        {"[]", "invalid length 0, expected struct JobArgs with 1 element at line 1 column 2"},
        {"{}", "missing field `job_id` at line 1 column 2"},
    };
    for (auto const& c : job_cases) EXPECT_EQ(error_of(read_job_args(c.text)), c.error) << c.text;

    // The probes are named by their short record names.
    EXPECT_EQ(error_of(read_command_probe("[]")),
              "invalid length 0, expected struct A with 1 element at line 1 column 2");
    EXPECT_EQ(error_of(read_command_probe("0")), "invalid type: integer `0`, expected struct A at line 1 column 1");
    EXPECT_EQ(error_of(read_file_path_probe("[]")),
              "invalid length 0, expected struct P with 1 element at line 1 column 2");
    // Only file_path satisfies this probe; the key path, which the other probes use, is skipped as
    // unknown.
    EXPECT_EQ(error_of(read_file_path_probe(R"({"path":"a"})")), "missing field `file_path` at line 1 column 12");
    EXPECT_EQ(error_of(read_optional_path_probe("false")),
              "invalid type: boolean `false`, expected struct P at line 1 column 5");
    EXPECT_EQ(error_of(read_files_probe("[]")),
              "invalid length 0, expected struct P with 1 element at line 1 column 2");
    EXPECT_EQ(error_of(read_file_entry_probe("[]")),
              "invalid length 0, expected struct F with 1 element at line 1 column 2");
}

// Nesting counts from the record's object: with 126 brackets in x the deepest level is 127 and the
// text reads, while with 127 brackets it reaches 128 and fails.
TEST(JobArgs, NestingCountsSkippedValuesToo) {
    auto const with = [](int levels, std::string_view after = "") {
        return R"({"command":"ls","x":)" + std::string(levels, '[') + std::string(after) + std::string(levels, ']') +
               "}";
    };
    // The record's object is the first level.
    EXPECT_EQ(read_start_args(with(126)), StartArgs{"ls"});
    // The prefix {"command":"ls","x": takes 20 columns, so the 127th bracket sits at column 21 +
    // 126 = 147. The same column for 1000 brackets shows that reading stops at the bracket that
    // crosses the limit.
    EXPECT_EQ(error_of(read_start_args(with(127))), "recursion limit exceeded at line 1 column 147");
    EXPECT_EQ(error_of(read_start_args(with(1000))), "recursion limit exceeded at line 1 column 147");
    // Brackets inside strings do not count, escaped quotes included.
    EXPECT_EQ(read_start_args(R"({"x":"\"[[[[)" + std::string(200, '[') + R"(","command":"ls"})"), StartArgs{"ls"});
    // Inside a list of records: the probe's object, the list and the entry take three levels.
    auto const entry = [](int levels) {
        return R"({"files":[{"path":"a","n":)" + std::string(levels, '[') + std::string(levels, ']') + "}]}";
    };
    // 124 brackets plus the three outer levels make 127 and read. 125 make 128 and fail at the
    // 125th bracket, column 27 + 124 = 151.
    EXPECT_EQ(read_files_probe(entry(124)), (FilesProbe{{{"a"}}}));
    EXPECT_EQ(error_of(read_files_probe(entry(125))), "recursion limit exceeded at line 1 column 151");

    // A failure before the deep value is reported, not the depth; one after it is not.
    std::string const deep = std::string(130, '[') + std::string(130, ']');
    EXPECT_EQ(error_of(read_start_args(R"({"command":5,"x":)" + deep + "}")),
              "invalid type: integer `5`, expected a string at line 1 column 12");
    // {"x": takes five columns, so the 127th of the 130 brackets is at column 132. The later
    // mistyped command is never reached.
    EXPECT_EQ(error_of(read_start_args(R"({"x":)" + deep + R"(,"command":5})")),
              "recursion limit exceeded at line 1 column 132");
    EXPECT_EQ(error_of(read_start_args(R"({"x":)" + deep + "}")), "recursion limit exceeded at line 1 column 132");
    // Brackets left unclosed still fail on depth, since the limit is hit before the text ends.
    EXPECT_EQ(error_of(read_start_args(R"({"x":)" + std::string(130, '['))),
              "recursion limit exceeded at line 1 column 132");
    EXPECT_EQ(error_of(read_start_args("{\"x\":\n" + deep + "}")), "recursion limit exceeded at line 2 column 127");
}

} // namespace
} // namespace nimbrell::json_forms
