/*
 * Tests of the continuity records' JSON forms: the artifact fixture read and written back, the
 * pretty companion files with keys in byte order, command arguments decoded from camel-case
 * objects, and the compact replies. Read errors are compared as exact message text, including line
 * and column. Those positions therefore depend on the fixture's layout, and editing the fixture
 * means editing the expected errors. Two tests also check the written text against python3's json
 * output, and each fails at its size check if python3 gives no answer.
 */
#include "desktop/forms/continuity_records.hpp"

#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// The reference as a caller sends it, without project_hint. kRefWritten is the same reference as
// it is written back: the missing optional comes out as a trailing null, and keys follow field
// order rather than sorted order.
constexpr char kRef[] = R"({"tool":"codex","source_path":"/h/s.jsonl","session_id":"s","role":"main"})";
constexpr char kRefWritten[] =
    R"({"tool":"codex","source_path":"/h/s.jsonl","session_id":"s","role":"main","project_hint":null})";

// Writing the read artifact must reproduce the fixture byte for byte. So the fixture must be
// pretty, have its keys in ascending order and contain work_dir as null.
TEST(ContinuityArtifact, FixtureRoundTripsThroughAValue) {
    std::string const text = fixture("artifact.json");
    auto artifact = json_forms::read<ContinuityArtifact>(text);
    ASSERT_TRUE(artifact) << artifact.error();
    EXPECT_EQ(artifact_file_text(*artifact), text);
    EXPECT_EQ(artifact->schema_version, 2u);
    EXPECT_EQ(artifact->view.evidence_summary.carry_forward_items, 2u);
    EXPECT_FALSE(artifact->work_dir);

    // Without a fingerprint or a folder both keys stay, as null, and read back as absent.
    ContinuityArtifact bare = *artifact;
    // Only the fingerprint needs resetting, because the fixture already reads work_dir as absent.
    bare.source_fingerprint.reset();
    std::string const bare_text = artifact_file_text(bare);
    // The trailing comma shows source_fingerprint is not the last key. work_dir sorts after view,
    // so its line ends the top-level object with no comma.
    EXPECT_NE(bare_text.find("\"source_fingerprint\": null,\n"), std::string::npos) << bare_text;
    EXPECT_NE(bare_text.find("\"work_dir\": null\n"), std::string::npos) << bare_text;
    auto back = json_forms::read<ContinuityArtifact>(bare_text);
    ASSERT_TRUE(back) << back.error();
    // Null reads back as nullopt, so writing and reading the bare artifact gives an equal record.
    EXPECT_EQ(*back, bare);

    struct Case {
        std::string edit_from;
        std::string edit_to;
        std::string error;
    };
    // For the duplicate case, the line reads two spaces, "work_dir" (10 characters), ": null, "
    // and then "model", whose closing quote falls at column 27.
    std::vector<Case> const cases = {
        {R"(,
      "unknowns": 0)",
         "", "missing field `unknowns` at line 23 column 5"},
        {R"("work_dir": null)", R"("work_dir": null, "model": "x")", "duplicate field `model` at line 35 column 27"},
        {R"(  "schema_version": 2,)", "", "missing field `schema_version` at line 36 column 1"},
        {R"("len": 81234,)", "", "missing field `len` at line 10 column 3"},
        {R"("role": "main",)", R"("role": 1,)", "invalid type: integer `1`, expected a string at line 14 column 13"},
    };
    for (auto const& c : cases) {
        std::string edited = text;
        auto const at = edited.find(c.edit_from);
        // This check stops a case whose edit_from no longer matches the fixture from silently
        // testing unedited text.
        ASSERT_NE(at, std::string::npos) << c.edit_from;
        edited.replace(at, c.edit_from.size(), c.edit_to);
        // Here reread yields the error message. For text that reads cleanly it yields the
        // rewritten compact text instead, as the display-title check shows.
        EXPECT_EQ(reread<ContinuityArtifact>(edited), c.error) << c.edit_from;
    }
}

// Both record types declare their top-level fields in alphabetical order. The nested source_ref
// does not (tool comes first), so only the nested checks show that sorting comes from the JSON
// value and not from field order.
TEST(ContinuityArtifact, CompanionFilesKeepKeysInByteOrder) {
    SessionSourceRef ref;
    ref.tool = "quenz";
    ref.source_path = "/h/db.sqlite#session/42";
    ref.session_id = "42";
    ref.role = "main";
    ContinuitySourceMap map;
    map.artifact_id = "art";
    map.raw_body_policy = "not copied";
    map.source = {"/h/db.sqlite", 4096, 12};
    map.source_hash = "h";
    map.source_ref = ref;
    map.subagents_count = 1;
    ContinuityAudit audit;
    audit.artifact_id = "art";
    audit.duration_ms = 1530;
    audit.generated_at = "2024-05-01T18:02:03+08:00";
    audit.model = "glm-4.6";
    std::vector<std::string> const texts = {artifact_file_text(map), artifact_file_text(audit)};
    // status "ok" and the null error appear although the test never sets them; they come from the
    // record's defaults.
    EXPECT_EQ(texts[1], "{\n  \"artifact_id\": \"art\",\n  \"duration_ms\": 1530,\n  \"error\": null,\n"
                        "  \"generated_at\": \"2024-05-01T18:02:03+08:00\",\n  \"model\": \"glm-4.6\",\n"
                        "  \"schema_version\": 2,\n  \"status\": \"ok\"\n}");
    // python3's own dump with sorted keys gives the same text.
    auto const python = testing::python_lines(
        "import sys, json\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    v = json.loads(line)\n"
        "    print(json.dumps(json.dumps(v, indent=2, sort_keys=True)))\n",
        std::vector<std::string>{json::write_compact(json::to_value(map)), json::write_compact(json::to_value(audit))});
    // The script prints each pretty dump as a JSON string literal, so every multi-line text
    // arrives as one line. The loop parses that literal back to a string before comparing.
    ASSERT_EQ(python.size(), 2u) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(json::Value::parse(python[i]).get<std::string>(), texts[i]);
    // Nested objects are indented by four spaces, and their keys are sorted too.
    EXPECT_NE(texts[0].find("\"source\": {\n    \"path\": \"/h/db.sqlite\",\n    \"wire_bytes\": 4096,\n"),
              std::string::npos);
    // project_hint was declared last but sorts first, and it is written as null because the test
    // never set it.
    EXPECT_NE(texts[0].find("\"source_ref\": {\n    \"project_hint\": null,\n    \"role\": \"main\",\n"),
              std::string::npos);
}

// Each group checks that a valid argument decodes and is written back compactly. Invalid ones must
// give the command's full error text.
TEST(ContinuityArguments, ReadCases) {
    struct Case {
        std::string args;
        std::string result;
    };
    // The element type travels as a std::type_identity tag. The lambda returns the compact written
    // form on success, or the error's string on failure.
    auto const decode = [](char const* command, char const* key, auto type, std::string const& args) {
        using T = typename decltype(type)::type;
        command_args::CommandArgs const value = json::Value::parse(args);
        auto const arg = command_args::decode_arg<T>(value, command, key);
        return arg ? json_forms::write_compact(*arg) : arg.error().template get<std::string>();
    };
    std::string const ref = kRef;
    // A camel-case projectHint inside the reference is an unknown key and is dropped without
    // error, so project_hint stays null. A camel-case sourcePath leaves source_path missing, which
    // is an error.
    std::vector<Case> const refs = {
        {R"({"sourceRef":)" + ref + "}", kRefWritten},
        // The reference keeps snake case inside camel-case arguments.
        {R"({"sourceRef":{"tool":"x","source_path":"p","session_id":"s","role":"main","projectHint":"/p"}})",
         R"({"tool":"x","source_path":"p","session_id":"s","role":"main","project_hint":null})"},
        {R"({"sourceRef":{"tool":"x","sourcePath":"p","session_id":"s","role":"main"}})",
         "invalid args `sourceRef` for command `session_continuity_preview`: missing field `source_path`"},
        {R"({})", "invalid args `sourceRef` for command `session_continuity_preview`: command "
                  "session_continuity_preview missing required key sourceRef"},
    };
    for (auto const& c : refs)
        EXPECT_EQ(decode("session_continuity_preview", "sourceRef", std::type_identity<SessionSourceRef>{}, c.args),
                  c.result)
            << c.args;

    // An empty filter decodes with every field null, and keys may come in any order. limit must be
    // a non-negative integer, and a null filter is an error rather than the empty filter.
    std::vector<Case> const filters = {
        {R"({"filter":{}})", R"({"tool":null,"projectHint":null,"query":null,"limit":null})"},
        {R"({"filter":{"limit":null,"tool":"claude","query":"登录"}})",
         R"({"tool":"claude","projectHint":null,"query":"登录","limit":null})"},
        {R"({"filter":{"limit":20,"projectHint":"/p"}})",
         R"({"tool":null,"projectHint":"/p","query":null,"limit":20})"},
        {R"({"filter":{"limit":-1}})", "invalid args `filter` for command `session_continuity_candidates`: "
                                       "invalid value: integer `-1`, expected usize"},
        {R"({"filter":{"limit":2.5}})", "invalid args `filter` for command `session_continuity_candidates`: "
                                        "invalid type: floating point `2.5`, expected usize"},
        {R"({"filter":null})", "invalid args `filter` for command `session_continuity_candidates`: "
                               "invalid type: null, expected struct ContinuityFilter"},
    };
    for (auto const& c : filters)
        EXPECT_EQ(decode("session_continuity_candidates", "filter", std::type_identity<ContinuityFilter>{}, c.args),
                  c.result)
            << c.args;

    // The prefix ends right after "displayTitleSource":, so each case supplies the source's value
    // first and then the remaining fields.
    std::string const request = R"("id":"c1","sourceRef":)" + ref + R"(,"displayTitleSource":)";
    // The second case gives the source in object form, {"title":null}, which reads as Title. The
    // snake-case variant name first_prompt is rejected, and an empty request list is valid.
    std::vector<Case> const titles = {
        {R"({"requests":[{)" + request + R"("firstPrompt","displayTitle":"修复登录"}]})",
         R"([{"id":"c1","sourceRef":)" + std::string(kRefWritten) +
             R"(,"title":null,"displayTitle":"修复登录","displayTitleSource":"firstPrompt"}])"},
        {R"({"requests":[{)" + request + R"({"title":null},"displayTitle":"t","title":"t"}]})",
         R"([{"id":"c1","sourceRef":)" + std::string(kRefWritten) +
             R"(,"title":"t","displayTitle":"t","displayTitleSource":"title"}])"},
        {R"({"requests":[{)" + request + R"("projectTime"}]})",
         "invalid args `requests` for command `session_continuity_display_titles`: missing field `displayTitle`"},
        {R"({"requests":[{)" + request + R"("first_prompt","displayTitle":"t"}]})",
         "invalid args `requests` for command `session_continuity_display_titles`: unknown variant `first_prompt`, "
         "expected one of `title`, `projectTime`, `unnamed`, `firstPrompt`"},
        {R"({"requests":[]})", "[]"},
    };
    for (auto const& c : titles)
        EXPECT_EQ(decode("session_continuity_display_titles", "requests",
                         std::type_identity<std::vector<SessionContinuityDisplayTitleRequest>>{}, c.args),
                  c.result)
            << c.args;
    // From text the object form of the title source reads too; it is written as the string.
    EXPECT_EQ(reread<ContinuityDisplayTitle>(
                  R"({"candidateId":"c","displayTitle":"d","displayTitleSource":{"unnamed":null}})"),
              R"({"candidateId":"c","displayTitle":"d","displayTitleSource":"unnamed"})");
}

// Replies are written compactly, with keys in field order. Those texts are then compared with
// python3's compact rendering of each text.
TEST(ContinuityReplies, WrittenFormsMatchPython) {
    SessionSourceRef ref;
    ref.tool = "korvane";
    ref.source_path = "/h/korvane.db#sessions/s1";
    ref.session_id = "s1";
    ref.role = "main";
    ref.project_hint = "/home/u/app";
    ContinuityCandidate candidate;
    candidate.source = ref;
    candidate.wire_bytes = 81234;
    // A negative timestamp is accepted and written unchanged.
    candidate.updated_ms = -1;
    ContinuityCandidateView view;
    view.id = "c1";
    view.source_ref = ref;
    view.tool_label = "Korvane";
    view.wire_bytes = 5;
    // These are badges 0 and 2 of the list, "stale" and "has_subagents".
    view.risk_badges = {std::string(kContinuityRiskBadges[0]), std::string(kContinuityRiskBadges[2])};
    view.display_title = "app · 5月1日";
    view.display_title_source = DisplayTitleSource::ProjectTime;
    ContinuityPreview preview;
    preview.candidate_id = "c1";
    preview.source_ref = ref;
    preview.model_label = "GLM-4.6";
    preview.summary = "已完成拆分";
    preview.next_steps = {"补测试"};
    // In field order the three values are deterministic_facts, carry_forward_items and unknowns.
    preview.evidence_summary = {4, 2, 1};
    std::vector<std::string> const texts = {
        json_forms::write_compact(handoff_config()),
        json_forms::write_compact(candidate),
        json_forms::write_compact(view),
        json_forms::write_compact(preview),
        json_forms::write_compact(ContinuityWireStats{std::nullopt, 0}),
        json_forms::write_compact(ContinuityTailPreview{"c1", std::nullopt, {{"user", "你好"}}, true, 40}),
        json_forms::write_compact(ContinuityStartResult{"s2", "art", true, "/home/u/app", false}),
        json_forms::write_compact(HandoffResult{"/h/out/pkg", "glm-4.6", std::nullopt}),
    };
    // The tools come out in the order handoff_config returns them, not sorted.
    EXPECT_EQ(texts[0], R"({"supported_tools":["kimi-code","nimbrell","codex","claude","korvane","quenz"],)"
                        R"("model_note":"接手状态由所选模型整理，按该模型计费；未选择模型时不生成。"})");
    // The candidate's source is flattened, so the reference's snake-case keys sit at the top level
    // beside the candidate's own fields.
    EXPECT_EQ(texts[1], R"({"tool":"korvane","source_path":"/h/korvane.db#sessions/s1","session_id":"s1",)"
                        R"("role":"main","project_hint":"/home/u/app","title":null,"updated_ms":-1,)"
                        R"("wire_bytes":81234,"wire_lines":null,"model":null,"provider":null})");
    // The view's own projectHint is null even though its source_ref carries one. The two are
    // separate fields, and the nested reference keeps snake case.
    EXPECT_EQ(texts[2], R"({"id":"c1","sourceRef":{"tool":"korvane","source_path":"/h/korvane.db#sessions/s1",)"
                        R"("session_id":"s1","role":"main","project_hint":"/home/u/app"},"toolLabel":"Korvane",)"
                        R"("title":null,"projectHint":null,"updatedMs":null,"wireLines":null,"wireBytes":5,)"
                        R"("riskBadges":["stale","has_subagents"],"displayTitle":"app · 5月1日",)"
                        R"("displayTitleSource":"projectTime","model":null,"provider":null})");
    EXPECT_NE(texts[3].find(R"("nextSteps":["补测试"],"unresolvedItems":[],"riskNotes":[],"evidenceSummary":)"
                            R"({"deterministicFacts":4,"carryForwardItems":2,"unknowns":1}})"),
              std::string::npos);
    // The absent line count is written as null; the byte count is always written.
    EXPECT_EQ(texts[4], R"({"wireLines":null,"wireBytes":0})");
    EXPECT_EQ(texts[5], R"({"candidateId":"c1","titlePreview":null,"segments":[{"role":"user","text":"你好"}],)"
                        R"("truncatedHead":true,"totalMessages":40})");
    EXPECT_EQ(texts[6], R"({"sessionId":"s2","artifactId":"art","opened":true,"workingDir":"/home/u/app",)"
                        R"("isGeneral":false})");
    EXPECT_EQ(texts[7], R"({"path":"/h/out/pkg","model":"glm-4.6","note":null})");
    // Each python3 compact form must equal our text byte for byte, and there must be one for every
    // text.
    auto const python = testing::python_json_forms(texts);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], python[i].compact);
}

} // namespace
} // namespace korvane::forms
