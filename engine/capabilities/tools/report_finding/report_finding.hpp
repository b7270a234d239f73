// The `report_finding` tool: how the reviewing agent of a code review hands in its results, one
// call per issue. Each accepted call appends one `ReviewFinding` to the `FindingList` the review
// run shares with its tool; the run reads a copy of the list once the review turn has ended.
//
//   auto findings = report_finding::new_finding_list();
//   tool::register_tool(map, std::make_shared<report_finding::ReportFindingTool>(findings));
//   ... run the review turn ...
//   std::vector<report_finding::ReviewFinding> const found = findings->copy();
//
// The tool checks and normalises the arguments (priority upper-cased, line range defaulted) but
// does not look at the file system: paths and lines are taken as the reviewer sent them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/tool.hpp"

namespace nimbrell::report_finding {

// One finding of a review.
struct ReviewFinding {
    std::string title;     // as sent, not empty once trimmed
    std::string body;      // as sent, not empty once trimmed
    std::string priority;  // "P0" (most severe) to "P3"
    float confidence = 0;  // 0.0 to 1.0
    std::string file_path; // as sent; not resolved
    std::uint32_t line_start = 0;
    std::uint32_t line_end = 0; // never below `line_start`
    std::string suggestion;     // empty when not sent
    std::string suggested_code; // empty when not sent
    friend bool operator==(ReviewFinding const&, ReviewFinding const&) = default;
};

// The findings of one review run in the order the calls finished. Shared between the run and its
// tool; only grows. The lock is held only to append or to copy.
class FindingList {
public:
    FindingList() = default;
    FindingList(FindingList const&) = delete;
    FindingList& operator=(FindingList const&) = delete;

    // Appends `finding` and returns the new number of findings.
    std::size_t append(ReviewFinding finding);
    // A copy of the findings so far.
    [[nodiscard]] std::vector<ReviewFinding> copy() const;

private:
    mutable std::mutex lock_;
    std::vector<ReviewFinding> findings_;
};

// An empty list for a new review run.
[[nodiscard]] std::shared_ptr<FindingList> new_finding_list();

// Runs one call: checks the raw argument text and, when it is accepted, appends the finding to
// `findings` and answers "Recorded <priority> finding ..."; a refusal changes nothing.
[[nodiscard]] ToolResult execute(std::string_view arguments, FindingList& findings);

// The tool; holds the run's list.
class ReportFindingTool final : public Tool {
public:
    explicit ReportFindingTool(std::shared_ptr<FindingList> findings);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

    // A copy of the findings recorded so far.
    [[nodiscard]] std::vector<ReviewFinding> findings() const;

private:
    std::shared_ptr<FindingList> findings_;
};

} // namespace nimbrell::report_finding
