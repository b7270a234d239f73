/*
 * Tests the `report_finding` checks and recording through the free `execute` and through
 * `ReportFindingTool`. Accepted cases share one list, so the running total and the stored
 * normalised priority and line end can be checked after each call. Refused cases check each exact
 * message and that the list stays empty. A final test runs the tool through the async runtime on a
 * list shared with the caller.
 */
#include "engine/capabilities/tools/report_finding/report_finding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/runtime.hpp"

namespace nimbrell::report_finding {
namespace {

// The required keys with `priority`, `confidence` and the line keys left to each case.
std::string args(std::string const& priority, std::string const& confidence, std::string const& lines,
                 std::string const& extra = "") {
    // `priority` and `confidence` are spliced in as raw JSON fragments, so a case can pass odd
    // literals. `extra` follows the line keys and must begin with a comma.
    return R"({"title":"fix: x","body":"b","priority":)" + priority + R"(,"confidence":)" + confidence +
           R"(,"file_path":"src/a.rs",)" + lines + extra + "}";
}

// All cases append to one list, so the expected totals rise from 1 to 4 in table order.
TEST(ReportFinding, AcceptedCallsAreNormalisedStoredAndCounted) {
    struct Case {
        std::string arguments;
        std::string answer;
        std::string priority;
        std::uint32_t line_end;
    };
    std::vector<Case> const cases = {
        {args(R"(" p2 ")", "0.8", R"("line_start":10,"line_end":12)"),
         "Recorded P2 finding (0.80 confidence) at src/a.rs:10-12 — fix: x (1 total).", "P2", 12},
        {args(R"("P1")", "1", R"("line_start":7)"),
         "Recorded P1 finding (1.00 confidence) at src/a.rs:7 — fix: x (2 total).", "P1", 7},
        // A range that ends before it starts is a single line.
        {args(R"("p0")", "0", R"("line_start":9,"line_end":3)"),
         "Recorded P0 finding (0.00 confidence) at src/a.rs:9 — fix: x (3 total).", "P0", 9},
        {args(R"("P3")", "0.125", R"("line_start":0,"line_end":0)", R"(,"suggestion":null,"suggested_code":null)"),
         "Recorded P3 finding (0.12 confidence) at src/a.rs:0 — fix: x (4 total).", "P3", 0},
    };
    FindingList list;
    for (Case const& c : cases) {
        ToolResult const result = execute(c.arguments, list);
        EXPECT_FALSE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.answer);
        EXPECT_EQ(list.copy().back().priority, c.priority);
        EXPECT_EQ(list.copy().back().line_end, c.line_end);
    }
    ReviewFinding const first = list.copy().front();
    // The stored confidence equals the float parsed from "0.8"; absent texts are stored as empty.
    EXPECT_EQ(first.confidence, 0.8f);
    EXPECT_EQ(first.suggestion, "");
    EXPECT_EQ(first.suggested_code, "");
}

TEST(ReportFinding, RefusalsNameTheFaultAndRecordNothing) {
    std::string const lines = R"("line_start":1)";
    struct Case {
        std::string arguments;
        std::string answer;
    };
    std::vector<Case> const cases = {
        {R"({"title":"t"})", "report_finding: invalid arguments: missing field `body` at line 1 column 13."},
        {args(R"("P1")", "0.5", R"("line_start":-1)"),
         "report_finding: invalid arguments: invalid value: integer `-1`, expected u32 at line 1 column 100."},
        {R"({"title":"  ","body":"b","priority":"P1","confidence":0.5,"file_path":"a","line_start":1})",
         "report_finding: `title` and `body` must be non-empty."},
        {R"({"title":"t","body":"\n","priority":"P1","confidence":0.5,"file_path":"a","line_start":1})",
         "report_finding: `title` and `body` must be non-empty."},
        {R"({"title":"t","body":"b","priority":"P1","confidence":0.5,"file_path":" ","line_start":1})",
         "report_finding: `file_path` must be non-empty."},
        {args(R"("P4")", "0.5", lines), R"(report_finding: `priority` must be one of P0|P1|P2|P3 (got "P4").)"},
        {args(R"("")", "0.5", lines), R"(report_finding: `priority` must be one of P0|P1|P2|P3 (got "").)"},
        {args(R"("a\"b\\\n")", "0.5", lines),
         R"(report_finding: `priority` must be one of P0|P1|P2|P3 (got "a\"b\\\n").)"},
        {args(R"("P1")", "1.01", lines), "report_finding: `confidence` must be in 0.0..=1.0 (got 1.01)."},
        {args(R"("P1")", "1.5", lines), "report_finding: `confidence` must be in 0.0..=1.0 (got 1.5)."},
        {args(R"("P1")", "-0.25", lines), "report_finding: `confidence` must be in 0.0..=1.0 (got -0.25)."},
        {args(R"("P1")", "2", lines), "report_finding: `confidence` must be in 0.0..=1.0 (got 2)."},
        {args(R"("P1")", "1e39", lines), "report_finding: `confidence` must be in 0.0..=1.0 (got inf)."},
    };
    FindingList list;
    for (Case const& c : cases) {
        ToolResult const result = execute(c.arguments, list);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.answer) << c.arguments;
    }
    // No refusal appended anything.
    EXPECT_TRUE(list.copy().empty());
}

TEST(ReportFinding, TheToolSharesItsListWithTheRunAndKeepsTextsAsSent) {
    korvane::async::Runtime runtime;
    auto list = new_finding_list();
    auto tool = std::make_shared<ReportFindingTool>(list);
    // The test expects these defaults: no approval needed, not read-only, not parallel-safe, and
    // the raw arguments as approval text.
    EXPECT_FALSE(tool->requires_approval("{}"));
    EXPECT_FALSE(tool->is_read_only());
    EXPECT_FALSE(tool->parallel_safe("{}"));
    EXPECT_EQ(tool->approval_text("{\"a\":1}"), "{\"a\":1}");

    std::string const good = R"({"title":"  fix: y","body":"b","priority":"P2","confidence":0.5,"file_path":"b.cpp",)"
                             R"("line_start":3,"suggestion":"s","suggested_code":"int x;"})";
    // The middle "{}" call is refused but still yields a result, so exactly the two good calls are
    // stored.
    for (std::string const& arguments : {good, std::string("{}"), good}) {
        auto const result = runtime.block_on(tool->execute(arguments, ToolContext{}));
        ASSERT_TRUE(result.has_value());
    }
    std::vector<ReviewFinding> const found = list->copy();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(tool->findings(), found);
    // Leading spaces in the title survive because only the emptiness check trims.
    EXPECT_EQ(found[1].title, "  fix: y");
    EXPECT_EQ(found[1].suggestion, "s");
    EXPECT_EQ(found[1].suggested_code, "int x;");
    // No `line_end` was sent, so it defaults to `line_start` 3.
    EXPECT_EQ(found[1].line_end, 3u);
}

} // namespace
} // namespace nimbrell::report_finding
