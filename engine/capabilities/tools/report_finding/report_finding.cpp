/*
 * Checks and records one code-review finding per `report_finding` call. `execute` parses the
 * argument text, then checks title and body, file path, priority and confidence in that order,
 * refusing at the first failure without touching the list. An accepted call builds a
 * `ReviewFinding` and appends it under the `FindingList` mutex. It answers with a one-line summary
 * that carries the running total. `ReportFindingTool` is a thin wrapper that holds the shared
 * list, publishes the schema and forwards each call to the free `execute`.
 */
#include "engine/capabilities/tools/report_finding/report_finding.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/agent_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/edit/mismatch_hint.hpp"
#include "engine/capabilities/tools/tool_support.hpp"

namespace nimbrell::report_finding {

namespace {

using korvane::text::trim;

constexpr std::string_view tool_name = "report_finding";

// "P0" to "P3" from the priority as sent (trimmed, letters upper-cased), or empty.
std::string normalised_priority(std::string_view priority) {
    // Upper-cases ASCII letters only, so " p2 " becomes "P2". Other bytes pass through and then
    // fail the comparison.
    std::string word(trim(priority));
    for (char& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The normalised word is returned, not the text as sent.
    if (word == "P0" || word == "P1" || word == "P2" || word == "P3") return word;
    return {};
}

// The shortest decimal text that reads back as the same float ("1.5", "2", "inf").
std::string shortest(float value) {
    char buffer[64];
    // `to_chars` with no format or precision writes the shortest form that reads back exactly;
    // `result.ptr` is one past the last character written. Infinity is written as "inf", as the
    // tests expect for 1e39.
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

} // namespace

std::size_t FindingList::append(ReviewFinding finding) {
    std::lock_guard guard(lock_);
    // The size is read under the same lock as the push. The result is therefore this finding's
    // 1-based position, even when calls append concurrently.
    findings_.push_back(std::move(finding));
    return findings_.size();
}

std::vector<ReviewFinding> FindingList::copy() const {
    std::lock_guard guard(lock_);
    // Copied under the lock, so the caller gets a snapshot that later appends do not change.
    return findings_;
}

std::shared_ptr<FindingList> new_finding_list() {
    return std::make_shared<FindingList>();
}

ToolResult execute(std::string_view arguments, FindingList& findings) {
    auto args = tool_args::parse<Args>(arguments);
    if (!args) return tool_support::error_result("report_finding: invalid arguments: " + args.error().text() + ".");
    // Only the check trims: whitespace-only text is refused, but accepted titles and bodies are
    // stored with their spaces.
    if (trim(args->title).empty() || trim(args->body).empty())
        return tool_support::error_result("report_finding: `title` and `body` must be non-empty.");
    if (trim(args->file_path).empty())
        return tool_support::error_result("report_finding: `file_path` must be non-empty.");
    std::string priority = normalised_priority(args->priority);
    if (priority.empty()) {
        // `quoted_literal` shows the raw value quoted and escaped, so an empty or odd priority is
        // still visible in the message.
        return tool_support::error_result("report_finding: `priority` must be one of P0|P1|P2|P3 (got " +
                                          edit::quoted_literal(args->priority) + ").");
    }
    float const confidence = args->confidence;
    // `isfinite` comes first because every comparison with NaN is false. The range is inclusive,
    // so exactly 0 and 1 are accepted.
    if (!std::isfinite(confidence) || confidence < 0.0f || confidence > 1.0f) {
        return tool_support::error_result("report_finding: `confidence` must be in 0.0..=1.0 (got " +
                                          shortest(confidence) + ").");
    }

    ReviewFinding finding;
    finding.title = std::move(args->title);
    finding.body = std::move(args->body);
    finding.priority = priority;
    finding.confidence = confidence;
    finding.file_path = std::move(args->file_path);
    finding.line_start = args->line_start;
    // A missing `line_end`, or one below `line_start`, becomes `line_start`: 9 with 3 stores 9..9.
    // This keeps the `line_end >= line_start` rule of `ReviewFinding`.
    finding.line_end = args->line_end && *args->line_end >= args->line_start ? *args->line_end : args->line_start;
    // Absent optional texts, including JSON null, become empty strings.
    finding.suggestion = std::move(args->suggestion).value_or("");
    finding.suggested_code = std::move(args->suggested_code).value_or("");

    // Gives "src/a.rs:10-12" for a range and "src/a.rs:7" for a single line.
    std::string location = fmt::format("{}:{}", finding.file_path, finding.line_start);
    if (finding.line_end != finding.line_start) location += fmt::format("-{}", finding.line_end);
    // The title is copied because `finding` is moved into the list on the next line.
    std::string const title = finding.title;
    std::size_t const count = findings.append(std::move(finding));
    // `{:.2f}` rounds the confidence, so 0.125 prints as "0.12" and 1 prints as "1.00".
    return tool_support::ok_result(fmt::format("Recorded {} finding ({:.2f} confidence) at {} — {} ({} total).",
                                               priority, confidence, location, title, count));
}

ReportFindingTool::ReportFindingTool(std::shared_ptr<FindingList> findings) : findings_(std::move(findings)) {}

std::string ReportFindingTool::name() const {
    return std::string(tool_name);
}

std::string ReportFindingTool::description() const {
    return "Report ONE code-review finding as a structured record. Call once per distinct issue; the findings are "
           "aggregated for the final report. `priority` is P0 (most severe) to P3; `confidence` is 0.0–1.0; "
           "`line_end` defaults to `line_start` for a single-line finding. Give a prefixed imperative `title`, a "
           "`body` that explains the problem, and a `suggestion` with the actionable fix direction. When the fix is "
           "small and you are certain of it, also give `suggested_code`: pure replacement code for "
           "`line_start..line_end` (no Markdown fence) that can be applied as-is.";
}

// The `confidence` bounds mirror the runtime check. `line_end` and `suggested_code` are not listed
// as required.
korvane::json::Value ReportFindingTool::parameters() const {
    using korvane::json::Value;
    auto text = [](char const* description) { return Value{{"type", "string"}, {"description", description}}; };
    auto integer = [](char const* description) { return Value{{"type", "integer"}, {"description", description}}; };
    Value properties = Value::object();
    properties["title"] = text("Prefixed imperative title, e.g. \"fix: unchecked unwrap on None\"");
    properties["body"] = text("Problem explanation: why it is a problem and the likely consequence");
    Value priority = text("P0 (most severe) … P3");
    priority["enum"] = Value::array({"P0", "P1", "P2", "P3"});
    properties["priority"] = std::move(priority);
    properties["confidence"] =
        Value{{"type", "number"}, {"minimum", 0}, {"maximum", 1}, {"description", "Confidence 0.0–1.0"}};
    properties["file_path"] = text("File the finding is in");
    properties["line_start"] = integer("Start line (1-based)");
    properties["line_end"] = integer("End line (1-based); defaults to line_start");
    properties["suggestion"] = text("Actionable fix direction (how to fix it)");
    properties["suggested_code"] = text("Drop-in replacement code for line_start..line_end, pure code without "
                                        "Markdown fence; only when the fix is small and exact, else omit");
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] =
        Value::array({"title", "body", "priority", "confidence", "file_path", "line_start", "suggestion"});
    return schema;
}

korvane::async::Task<ToolResult> ReportFindingTool::execute(std::string arguments, ToolContext) {
    // The local copy of the pointer lives in the coroutine frame and keeps the list alive for the
    // whole call.
    std::shared_ptr<FindingList> const findings = findings_;
    co_return report_finding::execute(arguments, *findings);
}

std::vector<ReviewFinding> ReportFindingTool::findings() const {
    // Reads through the list's locked copy, so it matches what the run itself sees.
    return findings_->copy();
}

} // namespace nimbrell::report_finding
