/*
 * Checks that the agent-assets and usage-stats records read and write JSON in one fixed shape.
 * Fixture files must come back byte for byte. Omitted keys take the struct defaults, and wrong
 * lengths, types, duplicates or missing required keys fail with a positioned message. The written
 * replies must match what `testing::python_json_forms` returns for the same texts. Most cases pass
 * through `json_forms::read`, then either `write_compact` or the error text, so one string
 * comparison covers both success and failure.
 */
#include "desktop/forms/agent_assets_records.hpp"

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

// The cache is compared in compact form and the usage-stats config in pretty form, matching the
// formats each file is stored in. Passing means no key, order or number format changes on the way
// through.
TEST(AgentAssetsCache, FixturesRoundTripByteForByte) {
    std::string const text = fixture("agent-assets-cache.json");
    auto cache = json_forms::read<AgentAssetsCache>(text);
    ASSERT_TRUE(cache) << cache.error();
    EXPECT_EQ(json_forms::write_compact(*cache), text);
    // Spot checks on the fixture's first tool: hour 10 holds 12, and `has_family` is false, so an
    // explicit false in the file overrides the all-true default.
    ToolUsageStats const& usage = cache->snapshot.tools.at(0).usage;
    EXPECT_EQ(usage.active_user_hours.size(), 24u);
    EXPECT_EQ(usage.active_user_hours[10], 12u);
    EXPECT_FALSE(cache->snapshot.tools[0].capabilities.has_family);
    std::string const stats_text = fixture("usage_stats.json");
    auto stats = json_forms::read<UsageStatsConfig>(stats_text);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(json_forms::write_pretty(*stats), stats_text);
}

// The usage object with the keys that have no default, the hours and buckets as given.
std::string usage_with(std::string const& extra) {
    // `new_sessions_by_day` and `event_types` are written here out of key order, so the expected
    // output can show that they get sorted. `extra` is appended after `corrupt_lines` inside the
    // object, so it must start with a comma. Six keys with defaults are left out: both activity
    // times, the hours, the two byte/line day maps and `guardian_files`.
    return R"({"new_sessions_by_day":{"2024-05-02":1,"2024-04-30":2},"active_sessions_by_day":{},)"
           R"("transcript_families":1,"fork_copies":0,"projects":[],"session_files":1,"subagent_files":0,)"
           R"("session_lines_total":9,"session_lines_max":9,"session_lines_median":9,"length_buckets":[1,0,0,0],)"
           R"("envelope_events":3,"event_types":{"user":2,"assistant":1},"metadata_only_files":0,"corrupt_lines":0)" +
           extra + "}";
}

TEST(ToolUsageStats, ReadCases) {
    std::string const zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
    std::string const ones = "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]";
    struct Case {
        std::string text;
        std::string result;
    };
    // A result starting with "hours" or "first" is a summary built in the loop below rather than
    // the full written text. Any other result is either the compact output or the exact error.
    std::vector<Case> const cases = {
        // Keys 1, 2, 3, 6, 7 and 13 missing: null times, 24 zero hours, empty maps, no guardian files;
        // the day and event maps in ascending key order.
        {usage_with(""), R"({"first_activity_ms":null,"last_activity_ms":null,"active_user_hours":)" + zeros +
                             R"(,"new_sessions_by_day":{"2024-04-30":2,"2024-05-02":1},"active_sessions_by_day":{},)"
                             R"("active_session_bytes_by_day":{},"active_session_lines_by_day":{},)"
                             R"("transcript_families":1,"fork_copies":0,"projects":[],"session_files":1,)"
                             R"("subagent_files":0,"guardian_files":0,"session_lines_total":9,"session_lines_max":9,)"
                             R"("session_lines_median":9,"length_buckets":[1,0,0,0],"envelope_events":3,)"
                             R"("event_types":{"assistant":1,"user":2},"metadata_only_files":0,"corrupt_lines":0})"},
        {usage_with(R"(,"active_user_hours":)" + ones), "hours 24x1"},
        {usage_with(R"(,"active_user_hours":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1])"),
         "invalid length 23, expected an array of length 24 at line 1 column 441"},
        {usage_with(R"(,"active_user_hours":)" + ones.substr(0, ones.size() - 1) + ",1]"),
         "invalid length 25, expected an array of length 24 at line 1 column 445"},
        {usage_with(R"(,"active_user_hours":[-1])"), "invalid value: integer `-1`, expected u64 at line 1 column 398"},
        {usage_with(R"(,"active_user_hours":null)"), "invalid type: null, expected a sequence at line 1 column 398"},
        {usage_with(R"(,"first_activity_ms":-5,"guardian_files":2)"), "first -5 guardian 2"},
    };
    // Each case yields either the rewritten compact text or the reader's error, so success and
    // failure are checked the same way.
    for (auto const& c : cases) {
        auto const usage = json_forms::read<ToolUsageStats>(c.text);
        std::string got = usage ? json_forms::write_compact(*usage) : usage.error();
        // For "hours" cases, the summary reports the vector's size and its last entry. Twenty-four
        // ones therefore give "hours 24x1".
        if (usage && c.result.starts_with("hours"))
            got = "hours " + std::to_string(usage->active_user_hours.size()) + "x" +
                  std::to_string(usage->active_user_hours[23]);
        // `value_or(0)` only matters if the time were absent. Here the case supplies -5, showing
        // that negative times are accepted.
        if (usage && c.result.starts_with("first"))
            got = "first " + std::to_string(usage->first_activity_ms.value_or(0)) + " guardian " +
                  std::to_string(usage->guardian_files);
        EXPECT_EQ(got, c.result) << c.text;
    }

    std::string const without_events =
        R"({"new_sessions_by_day":{},"active_sessions_by_day":{},"transcript_families":1,"fork_copies":0,)"
        R"("projects":[],"session_files":1,"subagent_files":0,"session_lines_total":9,"session_lines_max":9,)"
        R"("session_lines_median":9,"length_buckets":[1,0,0,0],"envelope_events":3,"metadata_only_files":0,)"
        R"("corrupt_lines":0})";
    // A defaulted map like `event_types` is still required on read. Having a member default does
    // not make its key optional.
    EXPECT_EQ(reread<ToolUsageStats>(without_events), "missing field `event_types` at line 1 column 305");
    // `length_buckets` must have exactly four entries. Replacing the 9-character "[1,0,0,0]" with
    // "[1,0,0]" gives a length error instead of padding.
    std::string const short_buckets = usage_with("");
    EXPECT_EQ(reread<ToolUsageStats>(std::string(short_buckets).replace(short_buckets.find("[1,0,0,0]"), 9, "[1,0,0]")),
              "invalid length 3, expected an array of length 4 at line 1 column 269");
}

// Cases for the whole cache record. They cover optional profile and `asset_refs`, per-tool
// defaults, per-file optional line counts, and the errors for missing, duplicated or mistyped
// parts.
TEST(AgentAssetsCache, ReadCases) {
    std::string const usage = usage_with("");
    std::string const inventory = R"({"files":0,"bytes":0,"lines":0,"line_unknown_files":0})";
    std::string const inventories = R"({"sessions":)" + inventory + R"(,"skills":)" + inventory + R"(,"commands":)" +
                                    inventory + R"(,"configs":)" + inventory + "}";
    std::string const tool = R"({"tool":"codex","display_name":"Codex","home_dir":"/h/.codex","installed":false,)"
                             R"("inventory":)" +
                             inventories + R"(,"usage":)" + usage + "}";
    struct Case {
        std::string text;
        std::string result;
    };
    // `extra` is inserted inside the snapshot object right after `facts`. The outer object then
    // holds only `snapshot`, so `profile` is always omitted.
    auto const snapshot = [&](std::string const& tools, std::string const& extra) {
        return R"({"snapshot":{"scanned_at_ms":1,"cancelled":true,"tools":)" + tools + R"(,"facts":[])" + extra + "}}";
    };
    // Condenses a read cache into one line. It covers profile presence, reference count, each
    // tool's note and whether its capabilities equal the all-true default, and each reference's
    // line count, read mode and corrupt lines.
    auto const describe = [](AgentAssetsCache const& cache) {
        std::string out = cache.profile ? "profile" : "no profile";
        out += " refs=" + std::to_string(cache.snapshot.asset_refs.size());
        for (auto const& t : cache.snapshot.tools) {
            out += " " + t.tool + " note=" + t.session_note.value_or("null");
            out += t.capabilities == SessionCapabilities{} ? " all-capable" : " limited";
        }
        for (auto const& r : cache.snapshot.asset_refs)
            out += " lines=" + (r.lines ? std::to_string(*r.lines) : std::string("none")) +
                   (r.metadata_only ? " metadata" : " read") + " corrupt=" + std::to_string(r.corrupt_lines);
        return out;
    };
    std::vector<Case> const cases = {
        {snapshot("[" + tool + "]", ""), "no profile refs=0 codex note=null all-capable"},
        {snapshot("[]", R"(,"asset_refs":[{"tool":"t","kind":"k","path":"p","bytes":1,"lines":null}])"),
         "no profile refs=1 lines=none read corrupt=0"},
        {snapshot("[]", R"(,"asset_refs":[{"tool":"t","kind":"k","path":"p","bytes":1,"lines":7,)"
                        R"("metadata_only":true,"corrupt_lines":3}])"),
         "no profile refs=1 lines=7 metadata corrupt=3"},
        {R"({"profile":null,"snapshot":{"scanned_at_ms":1,"cancelled":false,"tools":[],"facts":[]}})",
         "no profile refs=0"},
        {R"({"snapshot":{"scanned_at_ms":1,"cancelled":false,"tools":[],"facts":[]},)"
         R"("profile":{"markdown":"m","model":"x","generated_at_ms":2}})",
         "profile refs=0"},
        {R"({"profile":{"markdown":"m","model":"x","generated_at_ms":2}})",
         "missing field `snapshot` at line 1 column 60"},
        {R"({"snapshot":{"scanned_at_ms":1,"cancelled":false,"tools":[]}})",
         "missing field `facts` at line 1 column 60"},
        {R"({"snapshot":{"scanned_at_ms":1,"cancelled":false,"tools":[],"facts":[]},)"
         R"("profile":{"markdown":"m","model":"x"}})",
         "missing field `generated_at_ms` at line 1 column 110"},
        // A required key missing deep inside fails the whole cache.
        {snapshot("[" + std::string(tool).replace(tool.find(R"("lines":0,)"), 10, "") + "]", ""),
         "missing field `lines` at line 1 column 205"},
        {snapshot("[]", R"(,"facts":[])"), "duplicate field `facts` at line 1 column 77"},
        {"[]", "invalid length 0, expected struct AgentAssetsCache with 2 elements at line 1 column 2"},
        {R"({"snapshot":5})", "invalid type: integer `5`, expected struct AgentAssetsSnapshot at line 1 column 13"},
    };
    // Successful reads are compared through `describe`, failed ones through the error text. The
    // failing cases show that one bad nested key rejects the whole cache.
    for (auto const& c : cases) {
        auto const cache = json_forms::read<AgentAssetsCache>(c.text);
        EXPECT_EQ(cache ? describe(*cache) : cache.error(), c.result) << c.text;
    }
    // Written back, the profile key is there with null.
    EXPECT_EQ(reread<AgentAssetsCache>(R"({"snapshot":{"scanned_at_ms":1,"cancelled":false,"tools":[],"facts":[]}})"),
              R"({"snapshot":{"scanned_at_ms":1,"cancelled":false,"tools":[],"facts":[],"asset_refs":[]},)"
              R"("profile":null})");
    // `watermark_ms` has no default on read. A float such as 1.0 is also rejected for the signed
    // 64-bit field, even though its value is whole.
    EXPECT_EQ(reread<UsageStatsConfig>("{}"), "missing field `watermark_ms` at line 1 column 2");
    EXPECT_EQ(reread<UsageStatsConfig>(R"({"watermark_ms":1.0})"),
              "invalid type: floating point `1.0`, expected i64 at line 1 column 19");
}

// `empty` keeps all defaults apart from three fields. `busy` pushes `tokens` to the unsigned
// 64-bit maximum to show it is written without precision loss, and `window_start_ms` of -1 checks
// negative times.
TEST(UsageReplies, WrittenFormsMatchPython) {
    UsageStatsView empty;
    empty.range_days = 30;
    empty.watermark_ms = 1714557723000;
    empty.window_start_ms = -1;
    UsageStatsView busy = empty;
    busy.tokens = 18446744073709551615u;
    busy.session_count = 3;
    busy.active_days = 2;
    busy.streak_days = 1;
    busy.top_model = UsageTopModel{"glm-4.6", 100};
    busy.heatmap = {{"2024-05-01", 1200, 4}, {"2024-05-02", 0, 0}};
    busy.daily_by_model = {{"2024-05-01", "glm-4.6", 1200}};
    // The third text checks that non-ASCII markdown is written as raw UTF-8 and that an absent
    // note is written as null. The fourth checks that an empty optional cache writes as plain
    // `null`.
    std::vector<std::string> const texts = {
        json_forms::write_compact(empty),
        json_forms::write_compact(busy),
        json_forms::write_compact(UsageProfileResult{"# 画像", "glm-4.6", std::nullopt}),
        json_forms::write_compact(std::optional<AgentAssetsCache>{}),
    };
    EXPECT_EQ(texts[0], R"({"range_days":30,"watermark_ms":1714557723000,"window_start_ms":-1,"tokens":0,)"
                        R"("session_count":0,"message_count":0,"active_days":0,"streak_days":0,"top_model":null,)"
                        R"("heatmap":[],"daily_by_model":[]})");
    EXPECT_NE(texts[1].find(R"("top_model":{"model":"glm-4.6","percent":100},"heatmap":[{"date":"2024-05-01",)"
                            R"("tokens":1200,"level":4},)"),
              std::string::npos);
    EXPECT_EQ(texts[2], R"({"markdown":"# 画像","model":"glm-4.6","note":null})");
    EXPECT_EQ(texts[3], "null");
    // The same texts go to `testing::python_json_forms`. A size mismatch is reported as python3
    // not answering, and otherwise each compact form must be identical.
    auto const python = testing::python_json_forms(texts);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], python[i].compact);
}

} // namespace
} // namespace korvane::forms
