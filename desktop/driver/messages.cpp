/*
 * Classifies single stored messages for display. Injected user text is recognised by the synthetic
 * flag, or by a fixed, case-sensitive prefix after leading white space. The goal continuation
 * prefix is the one injected text that still counts as a user prompt. The /init check follows the
 * same rule as init_prompt's first_line, so a user bubble shows only the command line.
 */
#include "desktop/driver/messages.hpp"

#include "base/text/utf8.hpp"

#include <array>
#include <string_view>

namespace korvane::messages {

namespace {

constexpr std::string_view kGoalContinuation = "[Goal continuation]";

// "/init" alone, or followed by white space (so "/initialize" is not one).
bool is_init_line(std::string_view line) {
    std::string_view const trimmed = text::trim(line);
    if (!trimmed.starts_with("/init")) return false;
    std::string_view const rest = trimmed.substr(5);
    return rest.empty() || text::trim_start(rest).size() != rest.size();
}

} // namespace

bool is_injected_user_text(nimbrell::Message const& message) {
    if (message.synthetic) return true;
    static constexpr std::array<std::string_view, 6> prefixes = {
        "[Auto-read from error:",  "[Additional context from user]:",
        "[Context was compressed", "Output limit hit.",
        "[Agent nudge:",           kGoalContinuation,
    };
    // Leading white space, including the ideographic space, is skipped before the prefixes are
    // compared.
    std::string_view const text = korvane::text::trim_start(message.text);
    for (auto prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

bool counts_as_user_prompt(nimbrell::Message const& message) {
    return !is_injected_user_text(message) || text::trim_start(message.text).starts_with(kGoalContinuation);
}

forms::TextSegmentPurpose segment_purpose(nimbrell::Message const& message) {
    if (!message.tool_calls.empty()) return forms::TextSegmentPurpose::Progress;
    // A reply that ended to call tools is progress even when none of its calls was kept.
    if (message.meta && message.meta->finish_reason == "tool_calls") return forms::TextSegmentPurpose::Progress;
    return forms::TextSegmentPurpose::FinalCandidate;
}

std::string first_line_text(std::string_view text) {
    std::string_view const line = text.substr(0, text.find('\n'));
    // When the first line is not an /init line, the whole text is returned, line feeds included.
    return std::string(is_init_line(line) ? line : text);
}

std::string recovery_note_display(std::string_view text) {
    // Only a text that begins with the exact reuse line, line feed included, is rewritten; no
    // leading white space is skipped here.
    if (!text.starts_with(kRecoveryReuseLine)) return std::string(text);
    std::string out(kRecoveryReuseNote);
    out += text.substr(kRecoveryReuseLine.size());
    return out;
}

} // namespace korvane::messages
