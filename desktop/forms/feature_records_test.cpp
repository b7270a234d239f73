/*
 * Tests the feature records' JSON forms from both sides. Diff scopes and segment lines are decoded
 * as command arguments in object and array forms, with the prefixed rejection texts checked
 * exactly. Command replies built with `command_reply::encode` are compared with fixed texts and
 * with python3 and jq output. A review finding written through a value shows how its float
 * confidence is widened, or written as null when not finite. Approval requests are read from
 * engine payloads, and approval replies are written for each user choice.
 */
#include "desktop/forms/feature_records.hpp"

#include "base/json/write.hpp"
#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// Each case wraps its scope as the value of "scope", decodes it as optional and writes a success
// back as an object. Expected results that start with '{' are written forms, and the others are
// reader errors that get the command prefix added.
TEST(DiffScope, ArgumentCases) {
    struct Case {
        char const* scope;  // the value of "scope"
        std::string result; // the scope written back as an object, or the rejection's reader error
    };
    std::string const kinds = "expected one of `lastTurn`, `unstaged`, `staged`, `branch`, `commit`";
    std::vector<Case> const cases = {
        {R"({"kind":"staged","extra":1})", R"({"kind":"staged"})"},
        {R"({"extra":1,"kind":"lastTurn"})", R"({"kind":"lastTurn"})"},
        {R"({"kind":"unstaged","x":1})", R"({"kind":"unstaged"})"},
        {R"({"sha":"9fceb02","kind":"commit"})", R"({"kind":"commit","sha":"9fceb02"})"},
        {R"(["commit","9fceb02"])", R"({"kind":"commit","sha":"9fceb02"})"},
        {R"(["branch","main"])", R"({"kind":"branch","branch":"main"})"},
        {R"(["staged"])", R"({"kind":"staged"})"},
        {R"({"kind":"branch"})", "missing field `branch`"},
        {R"({"kind":"Staged"})", "unknown variant `Staged`, " + kinds},
        {R"({"branch":"main"})", "missing field `kind`"},
        {R"(["commit"])", "invalid length 0, expected struct variant DiffScope::Commit with 1 element"},
        {R"(["branch"])", "invalid length 0, expected struct variant DiffScope::Branch with 1 element"},
        {R"(["branch","main","x"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["unstaged",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"([])", "missing field `kind`"},
        {R"({"kind":"branch","branch":5})", "invalid type: integer `5`, expected a string"},
        {R"("staged")", "invalid type: string \"staged\", expected internally tagged enum DiffScope"},
    };
    for (auto const& c : cases) {
        command_args::CommandArgs const args = json::Value::parse(std::string(R"({"scope":)") + c.scope + "}");
        auto const scope = command_args::decode_optional_arg<DiffScope>(args, "git_diff", "scope");
        // Every case gives a non-null scope, so a success always holds a value for `value()` to
        // return.
        std::string const got = scope ? json_forms::write_compact(scope->value()) : scope.error().get<std::string>();
        std::string const expected =
            c.result.starts_with('{') ? c.result : "invalid args `scope` for command `git_diff`: " + c.result;
        EXPECT_EQ(got, expected) << c.scope;
    }
    // No scope: missing or null.
    for (char const* args : {"{}", R"({"scope":null})"}) {
        auto const scope =
            command_args::decode_optional_arg<DiffScope>(json::Value::parse(args), "review_start", "scope");
        ASSERT_TRUE(scope) << args;
        EXPECT_FALSE(scope->has_value()) << args;
    }
}

// Only the first, second and fourth texts have fixed expectations. The error status with non-ASCII
// text is checked against python3 and jq alone.
TEST(FeatureReplies, WrittenFormsMatchPythonAndJq) {
    std::vector<std::string> const texts = {
        command_reply::encode(ReviewStartReply{ReviewStarted{"rv-1"}}),
        command_reply::encode(
            ReviewStartReply{ReviewNeedsConfirmation{"rv-2", 120, 2'500'000, "改动较大，请确认", "ab12"}}),
        command_reply::encode(MemoryInfo{"/home/dev/.config/korvane/home/memory.md", false, "",
                                         "/home/dev/.config/korvane/home/NIMBRELL.md", false, ""}),
        command_reply::encode(DevServerStatus{}),
        command_reply::encode(DevServerStatus{DevServerState::Error, "http://127.0.0.1:5173", "端口被占用",
                                              "npm run dev", "/home/dev/proj", "s-1"}),
    };
    EXPECT_EQ(texts[0], R"({"kind":"started","reviewId":"rv-1"})");
    EXPECT_EQ(texts[1], R"({"kind":"needsConfirmation","reviewId":"rv-2","files":120,"diffBytes":2500000,)"
                        R"("reason":"改动较大，请确认","diffHash":"ab12"})");
    EXPECT_EQ(texts[3],
              R"({"status":"stopped","url":null,"message":null,"cmd":null,"working_dir":null,"session_id":null})");
    auto const python = testing::python_json_forms(texts);
    // `jq_forms` yields one compact string per input, and each must equal the written text byte
    // for byte.
    auto const jq = testing::jq_forms(texts, false);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], python[i].compact);
        EXPECT_EQ(json::pretty_text(texts[i]), python[i].pretty);
        EXPECT_EQ(texts[i], jq[i]);
    }
}

// 0.8f as a float is exactly 0.800000011920928955078125. Widened to double and written, it becomes
// 0.800000011920929 rather than 0.8.
TEST(ReviewFindingView, WrittenThroughAValueWithWidenedConfidence) {
    ReviewFindingView finding;
    finding.body = "索引越界";
    finding.confidence = 0.8f;
    finding.file_path = "src/a.rs";
    finding.file_stamp = "st";
    finding.folder_id = "f-1";
    finding.line_end = 12;
    finding.line_start = 10;
    finding.priority = "P1";
    finding.title = "Off by one";
    // The unset suggestion texts are still written, as empty strings, since the record writes
    // every key.
    std::string const expected_tail =
        R"(,"filePath":"src/a.rs","fileStamp":"st","folderId":"f-1","lineEnd":12,"lineStart":10,"priority":"P1",)"
        R"("suggestedCode":"","suggestion":"","title":"Off by one"})";
    EXPECT_EQ(json::write_compact(json_forms::to_value(finding)),
              R"({"body":"索引越界","confidence":0.800000011920929)" + expected_tail);
    finding.confidence = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(json::write_compact(json_forms::to_value(finding)),
              R"({"body":"索引越界","confidence":null)" + expected_tail);
    finding.confidence = std::numeric_limits<float>::infinity();
    EXPECT_EQ(json::write_compact(json_forms::to_value(finding)),
              R"({"body":"索引越界","confidence":null)" + expected_tail);
}

// Results that start with '[' are the written list, and the others get the command prefix. The
// first case shows a missing old_num written back as null.
TEST(DiffSegmentLine, ArgumentCases) {
    struct Case {
        char const* segment;
        std::string result;
    };
    std::vector<Case> const cases = {
        {R"([{"kind":"add","new_num":12,"text":"x"},{"kind":"del","old_num":3,"new_num":null,"text":""}])",
         R"([{"kind":"add","old_num":null,"new_num":12,"text":"x"},{"kind":"del","old_num":3,"new_num":null,"text":""}])"},
        {R"([{"kind":"del","old_num":-1,"text":"x"}])", "invalid value: integer `-1`, expected u32"},
        {R"([{"kind":"del","old_num":4294967296,"text":"x"}])", "invalid value: integer `4294967296`, expected u32"},
        {R"([{"kind":"add","new_num":1.5,"text":"x"}])", "invalid type: floating point `1.5`, expected u32"},
        {R"([{"kind":"add","new_num":1}])", "missing field `text`"},
        {R"([{"new_num":1,"text":"x"}])", "missing field `kind`"},
        {R"({"kind":"add","text":"x"})", "invalid type: map, expected a sequence"},
    };
    for (auto const& c : cases) {
        command_args::CommandArgs const args = json::Value::parse(std::string(R"({"segment":)") + c.segment + "}");
        auto const lines =
            command_args::decode_arg<std::vector<DiffSegmentLine>>(args, "git_revert_segment_worktree", "segment");
        std::string const got = lines ? json_forms::write_compact(*lines) : lines.error().get<std::string>();
        std::string const expected =
            c.result.starts_with('[') ? c.result
                                      : "invalid args `segment` for command `git_revert_segment_worktree`: " + c.result;
        EXPECT_EQ(got, expected) << c.segment;
    }
}

TEST(Approvals, RequestAndReply) {
    // Missing call_id and allow_all_bash take their defaults, and a missing reason stays
    // `nullopt`.
    auto const request = json_forms::read_value<ApprovalRequest>(json::Value::parse(R"({"tool":"bash","args":"{}"})"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request, (ApprovalRequest{"", "bash", "{}", std::nullopt, false}));
    auto const full = json_forms::read_value<ApprovalRequest>(json::Value::parse(
        R"({"call_id":"c1","tool":"write_file","args":"{\"path\":\"a\"}","reason":"写入文件","allow_all_bash":true,"x":1})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, (ApprovalRequest{"c1", "write_file", R"({"path":"a"})", "写入文件", true}));
    struct Failure {
        char const* payload;
        char const* error;
    };
    // `read_value` errors carry no command prefix and no position, since they do not pass through
    // `command_args`.
    for (Failure const& f : std::vector<Failure>{
             {R"({"args":"{}"})", "missing field `tool`"},
             {R"({"tool":"bash"})", "missing field `args`"},
             {R"({"tool":"bash","args":{}})", "invalid type: map, expected a string"},
             {R"({"tool":"bash","args":"{}","allow_all_bash":"yes"})",
              "invalid type: string \"yes\", expected a boolean"},
         })
        EXPECT_EQ(json_forms::read_value<ApprovalRequest>(json::Value::parse(f.payload)).error(), f.error) << f.payload;

    struct Choice {
        char const* choice;
        char const* reply;
    };
    // The match is case-sensitive: "Allow" and an empty choice both fall through to deny.
    for (Choice const& c : std::vector<Choice>{
             {"allow_always", R"({"decision":"allow_always","remember":false})"},
             {"allow", R"({"decision":"allow","remember":false})"},
             {"deny", R"({"decision":"deny","remember":false})"},
             {"Allow", R"({"decision":"deny","remember":false})"},
             {"", R"({"decision":"deny","remember":false})"},
         })
        EXPECT_EQ(json::write_compact(json_forms::to_value(approval_reply_for(c.choice))), c.reply) << c.choice;
    // A reply with a scope writes "grant_scope" between decision and remember, the sorted key
    // order of a value.
    ApprovalReply scoped{ApprovalReplyDecision::AllowAlways, "session", true};
    EXPECT_EQ(json::write_compact(json_forms::to_value(scoped)),
              R"({"decision":"allow_always","grant_scope":"session","remember":true})");
}

} // namespace
} // namespace korvane::forms
