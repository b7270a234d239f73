/*
 * Builds the progress line the review hook hands to the host and keeps the running finding count.
 * progress_text formats the label, the count and the activity, and describe_call turns one tool
 * call into the activity text. ReviewProgressHook uses both from its two turn hooks. The count is
 * atomic, and on_assistant_message raises it before emitting, so a message's own findings already
 * show in its line.
 */
#include "engine/review/progress_hook.hpp"

#include <algorithm>

#include "base/json/value.hpp"
#include "base/text/utf8.hpp"

namespace nimbrell::review {

namespace {

constexpr std::string_view kReportFinding = "report_finding";
constexpr std::size_t kDetailChars = 100;

} // namespace

std::string progress_text(std::optional<std::string> const& label, std::uint32_t findings, std::string_view activity) {
    // U+001E starts every text; an empty label is treated the same as no label.
    std::string text = "\x1e";
    text += label && !label->empty() ? "review [" + *label + "]" : std::string("review");
    // Singular only for exactly 1: '1 finding', '2 findings'.
    if (findings > 0) text += " · " + std::to_string(findings) + (findings == 1 ? " finding" : " findings");
    if (!activity.empty()) {
        text += " · ";
        text += activity;
    }
    return text;
}

std::string describe_call(ToolCall const& call) {
    if (call.name == kReportFinding) return "reporting finding";
    // Parsed without exceptions; malformed text yields a discarded value and the bare tool name.
    korvane::json::Value const arguments = korvane::json::Value::parse(call.arguments, nullptr, false);
    if (arguments.is_discarded() || !arguments.is_object()) return call.name;
    // Keys are tried in this order, and the first string-valued one decides, even when its line
    // trims to empty: {"path":"","pattern":"*.rs"} gives only the tool name.
    for (std::string_view key : {"file_path", "path", "pattern", "symbol"}) {
        auto const it = arguments.find(key);
        if (it == arguments.end() || !it->is_string()) continue;
        std::string_view line = it->get_ref<std::string const&>();
        // Shows only the first line, minus a trailing '\r' and surrounding white space, cut to
        // kDetailChars characters.
        line = line.substr(0, line.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = korvane::text::trim(line);
        if (line.empty()) return call.name;
        return call.name + " · " + std::string(korvane::text::cut_chars(line, kDetailChars));
    }
    return call.name;
}

ReviewProgressHook::ReviewProgressHook(std::optional<std::string> label, ProgressSinks sinks, std::uint32_t findings)
    : label_(std::move(label)), sinks_(std::move(sinks)), findings_(findings) {}

void ReviewProgressHook::emit(std::string_view activity) const {
    std::string text = progress_text(label_, findings_.load(), activity);
    // Both the optional sink and its function must be set; otherwise the text is dropped and only
    // the count has changed.
    if (sinks_.first && *sinks_.first) (*sinks_.first)(std::move(text));
}

korvane::async::Task<void> ReviewProgressHook::pre_request(std::vector<Message>&, TurnContext const&) {
    emit("thinking");
    co_return;
}

korvane::async::Task<void> ReviewProgressHook::on_assistant_message(Message const& message) {
    if (message.tool_calls.empty()) co_return;
    // Every report_finding call in the message counts, but only the first call describes the
    // activity.
    auto const reported = std::ranges::count(message.tool_calls, kReportFinding, &ToolCall::name);
    if (reported > 0) findings_.fetch_add(static_cast<std::uint32_t>(reported));
    emit(describe_call(message.tool_calls.front()));
}

} // namespace nimbrell::review
