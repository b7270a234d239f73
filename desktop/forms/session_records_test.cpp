/*
 * Tests the session records against their JSON text. The stored body is checked by rewriting a
 * fixture byte for byte and by a table of read inputs with the exact result or error text of each.
 * The permission-mode and kind spellings are checked with their summary fallbacks. The written
 * reply forms are compared with what python3 and jq print for the same texts. Each table row
 * passes its input as the failure note, so a failing row names itself.
 */
#include "desktop/forms/session_records.hpp"

#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// A summary with only the required fields set. The name holds non-ASCII text and an embedded quote
// so the written forms exercise escaping, and every optional stays absent so it is written as
// null.
SessionSummary summary_of(std::string id) {
    SessionSummary s;
    s.id = std::move(id);
    s.name = "会话 \"一\"";
    s.working_dir = "C:/proj";
    s.created_at = 1;
    s.updated_at = 2;
    s.message_count = 5;
    return s;
}

// Reading and then writing the fixture must give the same bytes. That needs the key order, the
// omission of absent optionals and the raw goal text all to match what was stored. The goal's raw
// text must also equal the separate goal fixture exactly.
TEST(StoredSession, FixtureRoundTripsByteForByte) {
    std::string const text = fixture("stored_session.json");
    auto session = json_forms::read<StoredSession>(text);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(json_forms::write_compact(*session), text);
    ASSERT_EQ(session->messages.size(), 4u);
    EXPECT_EQ(session->goal->text, fixture("stored_goal.json"));
    ASSERT_TRUE(session->forked_from);
    EXPECT_TRUE(session->forked_from->worktree);
    // A utilization stored as null (it was not finite) reads back as not a number, from text and
    // from a parsed value alike, and the conversation stays readable.
    ASSERT_TRUE(session->messages[2].meta);
    EXPECT_TRUE(std::isnan(session->messages[2].meta->utilization));
    auto const from_value = json_forms::read_value<StoredSession>(json::Value::parse(text));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_TRUE(std::isnan(from_value->messages[2].meta->utilization));
}

// Infinity has no JSON number form, so the writer puts null; reading that null back gives NaN, not
// the original infinity.
TEST(StoredSession, NonFiniteUtilizationIsWrittenAsNullAndReadBack) {
    StoredSession s;
    s.id = "s";
    nimbrell::Message m = nimbrell::message::assistant_with_tool_calls("x", {});
    m.meta.emplace();
    m.meta->utilization = std::numeric_limits<float>::infinity();
    s.messages.push_back(m);
    std::string const text = json_forms::write_compact(s);
    EXPECT_NE(text.find(R"("utilization":null)"), std::string::npos) << text;
    auto back = json_forms::read<StoredSession>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::isnan(back->messages[0].meta->utilization));
}

// The expected result of each case is either the compact rewrite of the read session or the
// reader's error text.
TEST(StoredSession, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // `base` holds the six required keys, and `minimal` is what any body with only those keys
    // rewrites to, with the defaulted lists and counter filled in.
    std::string const base = R"("id":"s","name":"n","working_dir":"/w","created_at":1,"updated_at":2,"messages":[])";
    std::string const minimal =
        R"({"id":"s","name":"n","working_dir":"/w","created_at":1,"updated_at":2,"messages":[],"turn_completed_at":[],"turn_started_at":[],"goal_generation":0})";
    // Rows cover these cases: null for omitted optionals, and unknown keys, both ignored; missing,
    // duplicate and wrongly typed fields; trailing text; and null for a defaulted list, which is
    // an error and not a default. They also cover the positional array form, which accepts six
    // elements but not five, and a fork origin read without `worktree`.
    std::vector<Case> const cases = {
        {"{" + base + "}", minimal},
        {"{" + base + R"(,"goal":null,"forked_from":null,"context_stats_seed":null,"extra":{"x":[1]}})", minimal},
        {R"({"id":"s","name":"n","created_at":1,"updated_at":2,"messages":[]})",
         "missing field `working_dir` at line 1 column 65"},
        {R"({"id":"s","name":"n","working_dir":"/w","created_at":1,"updated_at":2})",
         "missing field `messages` at line 1 column 70"},
        {"{" + base + R"(,"id":"t"})", "duplicate field `id` at line 1 column 88"},
        {R"({"id":"s","name":"n","working_dir":"/w","created_at":-1,"updated_at":2,"messages":[]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 55"},
        {R"({"id":"s","name":"n","working_dir":"/w","created_at":1.5,"updated_at":2,"messages":[]})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 56"},
        {R"({"id":"s","name":"n","working_dir":"/w","created_at":"5","updated_at":2,"messages":[]})",
         "invalid type: string \"5\", expected u64 at line 1 column 56"},
        {"{" + base + "} x", "trailing characters at line 1 column 86"},
        {"{" + base + R"(,"turn_started_at":null})", "invalid type: null, expected a sequence at line 1 column 106"},
        {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {R"(["s","n","/w",1,2])",
         "invalid length 5, expected struct StoredSession with 12 elements at line 1 column 18"},
        {R"(["s","n","/w",1,2,[]])", minimal},
        {"{" + base + R"(,"forked_from":{"session_id":"p","message_count":3}})",
         minimal.substr(0, minimal.size() - 1) +
             R"(,"forked_from":{"session_id":"p","message_count":3,"worktree":false}})"},
        {"{" + base + R"(,"forked_from":{"message_count":3}})", "missing field `session_id` at line 1 column 117"},
        {"\"s\"", "invalid type: string \"s\", expected struct StoredSession at line 1 column 3"},
        // The goal is read with the session: one that does not read fails it where it fails.
        {"{" + base + R"(,"goal":{"version":1,"status":"failed"}})",
         "unknown variant `failed`, expected one of `active`, `paused`, `budget_limited`, `complete` at line 1 "
         "column 121"},
        {"{" + base + R"(,"goal":{"version":1}})", "missing field `generation` at line 1 column 104"},
    };
    for (auto const& c : cases) EXPECT_EQ(reread<StoredSession>(c.text), c.result) << c.text;
}

// Each row checks both the strict reader (the written spelling, or its error) and the summary
// fallback. Reading is case-sensitive, so "Plan" fails and falls back.
TEST(SessionKindAndPermissionMode, SpellingsAndFallbacks) {
    struct Case {
        std::string text;
        std::string mode; // as written, or the error
        PermissionMode summary;
    };
    // The error lists all seven read spellings in array order, older names included.
    std::string const unknown = "unknown variant `Plan`, expected one of `plan`, `manual`, `accept_edits`, "
                                "`auto_edit`, `default`, `auto`, `bypass`";
    std::vector<Case> const cases = {
        {"plan", R"("plan")", PermissionMode::Plan},
        {"manual", R"("manual")", PermissionMode::Manual},
        {"accept_edits", R"("accept_edits")", PermissionMode::AcceptEdits},
        {"auto_edit", R"("accept_edits")", PermissionMode::AcceptEdits},
        {"default", R"("accept_edits")", PermissionMode::AcceptEdits},
        {"auto", R"("auto")", PermissionMode::Auto},
        {"bypass", R"("auto")", PermissionMode::Auto},
        {"Plan", unknown, PermissionMode::AcceptEdits},
        {"",
         "unknown variant ``, expected one of `plan`, `manual`, `accept_edits`, `auto_edit`, `default`, `auto`, "
         "`bypass`",
         PermissionMode::AcceptEdits},
    };
    for (auto const& c : cases) {
        auto const mode = permission_mode_from_text(c.text);
        EXPECT_EQ(mode ? json_forms::write_compact(*mode) : mode.error(), c.mode) << c.text;
        EXPECT_EQ(summary_permission_mode(c.text), c.summary) << c.text;
    }
    // Kinds have no aliases and no case folding, so "General" falls back to Project.
    EXPECT_EQ(summary_kind("general"), SessionKind::General);
    EXPECT_EQ(summary_kind("General"), SessionKind::Project);
    EXPECT_EQ(summary_kind("project"), SessionKind::Project);
    EXPECT_EQ(session_kind_from_text("x").error(), "unknown variant `x`, expected `project` or `general`");
    // Generation 0 is never ready, even when both generations match.
    EXPECT_FALSE(summary_plan_ready(0, 0));
    EXPECT_TRUE(summary_plan_ready(3, 3));
    EXPECT_FALSE(summary_plan_ready(3, 2));

    // A bad "permissionMode" argument fails the command with the reader's message.
    command_args::CommandArgs const args = json::Value::parse(R"({"permissionMode":"yolo","name":null})");
    // The command decoder wraps the reader's message with the argument name and the command name.
    auto const arg = command_args::decode_optional_arg<PermissionMode>(args, "session_create", "permissionMode");
    ASSERT_FALSE(arg);
    EXPECT_EQ(arg.error().get<std::string>(),
              "invalid args `permissionMode` for command `session_create`: unknown variant `yolo`, expected one of "
              "`plan`, `manual`, `accept_edits`, `auto_edit`, `default`, `auto`, `bypass`");
}

// Builds a bare and a fully filled summary and a set of replies, and pins four exact texts. It
// then requires python3 and jq to print the same compact and pretty output for every text, so the
// writer's escaping and layout match both tools.
TEST(SessionReplies, WrittenFormsMatchPythonAndJq) {
    SessionSummary bare = summary_of("s1");
    SessionSummary full = summary_of("s2");
    full.pinned_at = 99;
    full.kind = SessionKind::General;
    full.model = "deepseek-chat";
    full.permission_mode = PermissionMode::Plan;
    full.provider = "quillfen";
    full.reasoning_effort = "high";
    full.plan_ready = true;
    full.is_worktree = true;
    full.group_dir = "/g";
    full.project_id = "p";
    full.expert = "e";
    full.anchor_capability_id = "c";
    full.anchor_plugin_version = "1.2.0";
    full.anchor_descriptor_hash = "h";
    EXPECT_EQ(
        json_forms::write_compact(bare),
        R"({"id":"s1","name":"会话 \"一\"","working_dir":"C:/proj","created_at":1,"updated_at":2,"pinned_at":null,)"
        R"("message_count":5,"kind":"project","model":null,"permission_mode":"accept_edits","provider":null,)"
        R"("reasoning_effort":null,"plan_ready":false,"is_worktree":false,"group_dir":null,"project_id":null,)"
        R"("expert":null,"anchor_capability_id":null,"anchor_plugin_version":null,"anchor_descriptor_hash":null})");
    // The search hit must be the bare summary's text with its closing brace replaced by the
    // snippet key, which is what `flatten` produces.
    EXPECT_EQ(json_forms::write_compact(SessionSearchHit{bare, "…match…"}),
              json_forms::write_compact(bare).substr(0, json_forms::write_compact(bare).size() - 1) +
                  R"(,"match_snippet":"…match…"})");

    ForkInfo orphan;
    orphan.boundary = 4;
    MessagesTail tail;
    tail.total = 2;
    tail.messages.push_back(DisplayUserMessage{"hi", {}, std::nullopt});
    tail.todos.push_back({"write tests", "in_progress"});
    // Positional initialisation follows field order: user text, start time -5, no sha, dirty 1,
    // running.
    InterruptedTurn turn{"继续", -5, std::nullopt, 1, true};
    ApprovalHistoryEntry entry{"s", "bash", std::nullopt, "approved", "user", 1500, 1734300000000};
    Attachment image = ImageAttachment{"image/png", "QUJD", "a.png"};
    Attachment doc = DocAttachment{"src/a.rs", "/p/src/a.rs", "a.rs", 120, false};

    std::vector<std::string> const texts = {
        json_forms::write_compact(bare),
        json_forms::write_compact(full),
        json_forms::write_compact(PlanExitResult{full, true, false}),
        json_forms::write_compact(ForkInfo{bare, 3, true, "log"}),
        json_forms::write_compact(orphan),
        json_forms::write_compact(WorktreeSessionInfo{"s", "n", "/w", "/p", "proj", 7, std::nullopt, 2}),
        json_forms::write_compact(tail),
        json_forms::write_compact(TruncateResult{{}, "draft \n text", {}}),
        json_forms::write_compact(TurnDeleteResult{}),
        json_forms::write_compact(turn),
        json_forms::write_compact(entry),
        json_forms::write_compact(image),
        json_forms::write_compact(doc),
    };
    // An orphan fork writes `parent` as null rather than dropping it, under camel-case keys.
    EXPECT_EQ(texts[4], R"({"parent":null,"boundary":4,"isWorktree":false,"worktreeLog":null})");
    EXPECT_EQ(texts[8], R"({"messages":[],"todos":[]})");
    EXPECT_EQ(texts[11], R"({"kind":"image","media_type":"image/png","data":"QUJD","file_name":"a.png"})");
    EXPECT_EQ(texts[9], R"({"userText":"继续","startedAt":-5,"preTurnGitSha":null,"preTurnDirty":1,"running":true})");

    auto const python = testing::python_json_forms(texts);
    auto const jq_compact = testing::jq_forms(texts, false);
    auto const jq_pretty = testing::jq_forms(texts, true);
    // Stops the test before the loop if python3 gave no answers, since indexing `python[i]` would
    // then run past the end.
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], python[i].compact);
        EXPECT_EQ(json::pretty_text(texts[i]), python[i].pretty);
        // No fractions in these records, so jq keeps every number as it is.
        EXPECT_EQ(texts[i], jq_compact[i]);
        EXPECT_EQ(json::pretty_text(texts[i]), jq_pretty[i]);
    }
}

// Going through `to_value` sorts the keys in ascending byte order instead of the declared order,
// and the raw arguments text is escaped as a string.
TEST(BatchToolCall, WrittenThroughAValue) {
    BatchToolCall call{"call_1", "read_file", R"({"file_path":"a"})", true};
    EXPECT_EQ(json::write_compact(json_forms::to_value(call)),
              R"({"arguments":"{\"file_path\":\"a\"}","id":"call_1","name":"read_file","parallel_safe":true})");
}

} // namespace
} // namespace korvane::forms
