// Review progress for the host: a one-line text saying what the reviewer is doing and how many
// findings it has reported so far, handed to a sink before every request and after every
// assistant message that calls tools. It only observes the turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/kernel/hook.hpp"

namespace nimbrell::review {

// Receives one progress text; called on the turn's task, so it must not block for long.
using ProgressSink = std::shared_ptr<std::function<void(std::string)>>;

// The host's sinks; only the first receives texts.
using ProgressSinks = std::pair<ProgressSink, ProgressSink>;

// The progress text: U+001E, then "review" (with " [<label>]" for a non-empty label), the finding
// count when above 0 and the activity when not empty, joined by " · ".
[[nodiscard]] std::string progress_text(std::optional<std::string> const& label, std::uint32_t findings,
                                        std::string_view activity);

// What a tool call is doing, for the progress line: "reporting finding" for findings, else the
// tool name with the first line of its first path-like string argument ("read_file · src/a.rs").
[[nodiscard]] std::string describe_call(ToolCall const& call);

class ReviewProgressHook final : public Hook {
public:
    ReviewProgressHook(std::optional<std::string> label, ProgressSinks sinks, std::uint32_t findings = 0);

    // The `report_finding` calls seen so far.
    [[nodiscard]] std::uint32_t findings() const { return findings_.load(); }

    korvane::async::Task<void> pre_request(std::vector<Message>& messages, TurnContext const& context) override;
    korvane::async::Task<void> on_assistant_message(Message const& message) override;

private:
    void emit(std::string_view activity) const;

    std::optional<std::string> label_;
    ProgressSinks sinks_;
    std::atomic<std::uint32_t> findings_;
};

} // namespace nimbrell::review
