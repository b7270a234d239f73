/*
 * Pins the impact plan with exact expectations: the tokenizer and identifier filter, the plan text
 * for empty and non-code diffs, the targets taken from hunk headers, added declarations and
 * lifecycle tokens, the per-hunk lifecycle checks, and the cap of 24 printed targets. The helpers
 * build every diff against the one file src/a.rs, so targets differ only in symbol, kind and
 * reason. The four reason texts are written once and shared by the cases. Each expected target
 * list is in ImpactTarget's order, so upper-case symbols come before lower-case ones.
 */
#include "engine/review/impact_plan.hpp"

#include <gtest/gtest.h>

namespace nimbrell::impact_plan {
namespace {

// Every plan opens with exactly this header, so the whole-text expectations put it first.
constexpr std::string_view kHead = "## Review impact plan (deterministic, code-graph guided)\n\n"
                                   "Use this plan to keep exploration bounded. Prefer code-intelligence tools over "
                                   "broad grep/read loops. The DIFF remains authoritative.\n\n";
// The closing text when no target is found; its leading newline leaves a blank line after the
// changed-files list.
constexpr std::string_view kNoTargets =
    "\nNo high-risk symbol targets were inferred. Review the changed hunks and only use deeper code-graph tools if a "
    "hunk changes runtime behavior, dependency resolution, or public contracts.\n";

// The four reasons, one per way a target arises: kRegion for names in a hunk header or an added
// declaration, kToken for a lifecycle token seen on a line, kPaired for partner lifecycle names
// added beside one seen in the hunk, kDeclared for an added declaration of a lifecycle name.
constexpr std::string_view kRegion =
    "the hunk changes a named code region; check callers, callees, and contract consumers";
constexpr std::string_view kToken =
    "event, phase, status, or turn lifecycle changes require checking producers and consumers in order";
constexpr std::string_view kPaired =
    "paired lifecycle events and terminal notifications must be checked together for ordering regressions";
constexpr std::string_view kDeclared =
    "state-machine or event lifecycle changes can break producer/consumer ordering and cancellation paths";

// Joins texts (g++ 12 warns falsely about chains of std::string + literals).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

// Every test diff touches src/a.rs, so an expected target only needs its symbol, kind and reason.
ImpactTarget target(std::string_view symbol, std::string_view kind, std::string_view reason) {
    return {"src/a.rs", std::string(symbol), std::string(kind), std::string(reason)};
}

// Puts the src/a.rs file headers before `body`, which brings its own @@ hunk header.
std::string rust_diff(std::string_view body) {
    return cat({"--- a/src/a.rs\n+++ b/src/a.rs\n", body});
}

TEST(ImpactPlan, TokensAndIdentifierFilter) {
    // Splitting happens at any byte that is not an ASCII letter, digit or '_'. So 'é' yields
    // nothing, '::' separates x from Y_z, '__a_b__' is trimmed to a_b, and '___' leaves an empty
    // run, which is dropped.
    EXPECT_EQ(identifier_tokens("__a_b__ c9 é x::Y_z ___"), (std::vector<std::string_view>{"a_b", "c9", "x", "Y_z"}));
    struct Case {
        std::string_view token;
        bool accepted;
    };
    // Each case isolates one rule: 'foo' has neither '_' nor an upper-case start, 'Fo' is under 3
    // bytes, '123_4' holds no letter, and 'String', 'Self' and 'impl' are common keywords or
    // types. 'FOO' and 'a_1' pass.
    Case const cases[] = {{"Foo", true},    {"bar_baz", true}, {"foo", false},  {"Fo", false}, {"a_1", true},
                          {"123_4", false}, {"String", false}, {"Self", false}, {"FOO", true}, {"impl", false}};
    for (Case const& c : cases) EXPECT_EQ(is_identifier(c.token), c.accepted) << c.token;
}

TEST(ImpactPlan, EmptyDiffAndNonCodeFiles) {
    // An empty diff names no file and gives no target, so the plan is only the header, the 'none
    // parsed' line and the no-target text.
    EXPECT_EQ(build_impact_plan(""), cat({kHead, "- Changed files: none parsed from the diff.\n", kNoTargets}));
    std::string const readme =
        "--- a/README.md\n+++ b/README.md\n@@ -1 +1 @@ fn Foo_bar\n+finish_turn(TurnComplete);\n";
    // README.md is listed as changed but yields no target, even with the name Foo_bar in its
    // header and an added finish_turn line.
    EXPECT_EQ(build_impact_plan(readme), cat({kHead, "- Changed files:\n  - README.md\n", kNoTargets}));
}

TEST(ImpactPlan, TargetsFromHeadersDeclarationsAndLifecycleTokens) {
    struct Case {
        std::string_view name;
        std::string body;
        std::vector<ImpactTarget> expected;
    };
    // In the first case, 'impl' and 'for' fail the filter, and Two and Three come after the first
    // three names, which leaves Foo, bar_baz and One. An added `pub fn finish_turn` gives
    // finish_turn twice: once as a token (kToken) and once as a declared lifecycle name
    // (kDeclared). It also gives GoalUpdate, Idle, PhaseChange and TurnComplete as paired names.
    // kToken sorts before kDeclared because its text starts with 'e'.
    Case const cases[] = {
        {"hunk header context: the first three names, never keywords",
         "@@ -1 +1 @@ impl Foo for bar_baz { One Two Three\n",
         {target("Foo", "changed symbol", kRegion), target("One", "changed symbol", kRegion),
          target("bar_baz", "changed symbol", kRegion)}},
        {"public finish_turn declaration",
         "@@ -1 +1 @@\n+pub fn finish_turn(&mut self) {\n",
         {target("GoalUpdate", "state/lifecycle", kPaired), target("Idle", "state/lifecycle", kPaired),
          target("PhaseChange", "state/lifecycle", kPaired), target("TurnComplete", "state/lifecycle", kPaired),
          target("finish_turn", "state/lifecycle", kToken), target("finish_turn", "state/lifecycle", kDeclared)}},
        {"declared names without lifecycle words; removed lines add nothing",
         "@@ -1 +1 @@\n+struct Parser_x; enum Mode_y {}\n-struct Gone_z;\n",
         {target("Mode_y", "changed symbol", kRegion), target("Parser_x", "changed symbol", kRegion)}},
        {"context lines give lifecycle tokens but no declarations",
         "@@ -1 +1 @@\n fn helper_one() { GoalUpdate }\n",
         {target("GoalUpdate", "state/lifecycle", kToken), target("PhaseChange", "state/lifecycle", kPaired),
          target("TurnComplete", "state/lifecycle", kPaired), target("finish_turn", "state/lifecycle", kPaired)}},
        {"at most eight lifecycle tokens a line",
         "@@ -1 +1 @@\n+AEvent BEvent CEvent DEvent EEvent FEvent GEvent HEvent IEvent\n",
         {target("AEvent", "state/lifecycle", kToken), target("BEvent", "state/lifecycle", kToken),
          target("CEvent", "state/lifecycle", kToken), target("DEvent", "state/lifecycle", kToken),
          target("EEvent", "state/lifecycle", kToken), target("FEvent", "state/lifecycle", kToken),
          target("GEvent", "state/lifecycle", kToken), target("HEvent", "state/lifecycle", kToken)}},
    };
    // In the later cases, added struct and enum lines without lifecycle words give changed-symbol
    // targets, and the removed Gone_z gives none. A context line gives its lifecycle token
    // GoalUpdate and its paired names, but not the declaration helper_one. A line with nine Event
    // names stops after eight.
    for (Case const& c : cases) EXPECT_EQ(impact_targets(rust_diff(c.body)), c.expected) << c.name;
    // A deleted file adds nothing.
    EXPECT_TRUE(
        impact_targets("--- a/x.rs\n+++ /dev/null\n@@ -1 +0,0 @@ fn Gone_one\n-pub fn finish_turn()\n").empty());
}

TEST(ImpactPlan, LifecycleChecksPerHunk) {
    // One added line that both emits and carries an idle phase change is enough for the same-hunk
    // check.
    std::string const emits = rust_diff("@@ -1 +1 @@\n+self.emit(PhaseChange(AgentPhase::Idle));\n");
    // finish_turn moves from before the GoalUpdate emission to after it, inside one hunk, which
    // the plan reports as a reorder.
    std::string const reorders =
        rust_diff("@@ -1,2 +1,2 @@\n-    finish_turn();\n     self.emit(GoalUpdate);\n+    finish_turn();\n");
    // The terminal call and the emit sit in different hunks, so no check fires: checks are judged
    // hunk by hunk, not per file.
    std::string const split = rust_diff("@@ -1 +1 @@\n+finish_turn();\n@@ -9 +9 @@\n+emit(x);\n");
    EXPECT_NE(build_impact_plan(emits).find(
                  "\nLifecycle contract checks:\n- `src/a.rs` emits a terminal event in the same hunk as follow-up "
                  "update/event emission. Verify terminal handling does not close the turn before later updates are "
                  "delivered, especially non-goal paths.\n"),
              std::string::npos);
    EXPECT_NE(build_impact_plan(reorders).find(
                  "\nLifecycle contract checks:\n- `src/a.rs` reorders a terminal event around a follow-up update. "
                  "Verify consumers still receive and process the follow-up update after the terminal event, "
                  "especially non-goal turns and UIs that stop reading on `TurnComplete`/idle phase.\n"),
              std::string::npos);
    EXPECT_EQ(build_impact_plan(split).find("Lifecycle contract checks"), std::string::npos);
}

TEST(ImpactPlan, PrintsTheFirstTwentyFourTargets) {
    std::string body = "@@ -1 +1 @@\n";
    // Fifteen letters with two declarations each give 30 targets. In sorted order A_one, A_two,
    // B_one and so on, L_two is the 24th, so L_one is printed and M_one, the 25th, is not.
    for (char c = 'A'; c < 'A' + 15; ++c) {
        // The one-byte view points at the loop variable and is used only within this iteration.
        std::string_view const letter(&c, 1);
        body += cat({"+struct ", letter, "_one; enum ", letter, "_two {}\n"});
    }
    std::string const plan = build_impact_plan(rust_diff(body));
    EXPECT_EQ(impact_targets(rust_diff(body)).size(), 30u);
    std::size_t shown = 0;
    // Each printed target starts a line with "- `", so counting "\n- `" counts the printed
    // entries. The changed-files lines are indented and don't match.
    for (std::size_t at = plan.find("\n- `"); at != std::string::npos; at = plan.find("\n- `", at + 1)) ++shown;
    EXPECT_EQ(shown, 24u);
    // One whole entry: its heading with the kind, the why line holding the reason, and a recipe
    // that names the symbol for find_references.
    EXPECT_NE(
        plan.find(cat({"- `L_one` in `src/a.rs` [changed symbol]\n  - why: ", kRegion,
                       "\n  - code-graph recipe: `list_symbols`/`read_symbol` in this file; `find_references` for "
                       "`L_one`; `trace_callers`/`trace_callees` if the graph has this symbol; `file_dependencies` "
                       "or `blast_radius` for the file when symbol graph is unavailable.\n"})),
        std::string::npos);
    EXPECT_EQ(plan.find("`M_one`"), std::string::npos);
}

} // namespace
} // namespace nimbrell::impact_plan
