/*
 * Bounds a tool's output text and condenses it into one line. cap_tool_output keeps a head and a
 * tail of at most half the cap each, both cut on character boundaries, and puts a marker between
 * them giving the number of elided bytes. summarize_tool_output splits the text into lines, passes
 * over a leading timing line, and reports the tool, the outcome, the line count and a shortened
 * first line.
 */
#include "engine/kernel/agent/tool_output.hpp"

#include <vector>

#include "base/text/utf8.hpp"

namespace nimbrell::engine {
namespace {

// Counted in characters, not bytes: a line of 90 three-byte characters keeps 80 of them, which is
// 240 bytes.
constexpr std::size_t kSummaryFirstLineChars = 80;

} // namespace

void cap_tool_output(ToolResult& result, std::uint64_t cap) {
    std::string& output = result.output;
    std::uint64_t const length = output.size();
    if (cap == 0 || length <= cap) return;
    // Each side gets at most cap / 2 bytes, cut back to a character boundary. With cap 10 over
    // twelve two-byte characters, each end keeps 4 bytes and 16 of 24 are elided.
    std::size_t const half = static_cast<std::size_t>(cap / 2);
    std::size_t const head = korvane::text::cut_bytes(output, half).size();
    std::size_t const tail_start = output.size() - korvane::text::tail_bytes(output, half).size();
    std::string capped;
    if (head < tail_start) {
        // Reserves room for the marker text as well as the kept bytes.
        capped.reserve(head + (output.size() - tail_start) + 96);
        capped.append(output, 0, head);
        capped += "\n…[truncated: ";
        // The count is what lies between the kept ends. A cap of 65536 on 100000 bytes keeps 32768
        // at each end, so the marker names 34464.
        capped += std::to_string(tail_start - head);
        capped += " of ";
        capped += std::to_string(length);
        capped += " bytes elided by kernel cap]…\n";
        capped.append(output, tail_start, std::string::npos);
    } else {
        capped.assign(output, 0, head);
        capped += "\n…[truncated: ";
        capped += std::to_string(length - head);
        capped += " of ";
        capped += std::to_string(length);
        capped += " bytes elided by kernel cap]";
    }
    output = std::move(capped);
}

std::string summarize_tool_output(std::string_view tool, std::string_view output, bool success) {
    // Lines are separated by line feeds (a carriage return before one belongs to the separator);
    // a final line feed does not start another line.
    std::vector<std::string_view> lines;
    std::string_view rest = output;
    // Empty input yields no lines, so the count is 0 and the first line reads "(empty)". "\n\n"
    // yields two empty lines.
    while (!rest.empty()) {
        std::size_t const end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::string_view first = lines.empty() ? std::string_view("(empty)") : lines.front();
    // A leading timing line says nothing about the result; the line after it does.
    if (first.size() > 8 && first.starts_with("[elapsed:") && lines.size() >= 2) first = lines[1];
    first = korvane::text::cut_chars(first, kSummaryFirstLineChars);

    std::string summary = "[";
    summary += tool;
    summary += success ? " ok: " : " FAILED: ";
    // The count includes a timing line that was passed over for the first-line text.
    summary += std::to_string(lines.size());
    summary += " lines, first: ";
    summary += first;
    summary += "]";
    return summary;
}

} // namespace nimbrell::engine
