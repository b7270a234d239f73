// What the turn driver knows about single stored messages: which user messages the program
// injected rather than the user typed (they are never shown), which of those still end an
// assistant turn, what a piece of assistant text is for, and how a message's text and a reused
// tool result are shown. The session store and the display conversion rely on these.
#pragma once

#include "desktop/forms/display_records.hpp"
#include "engine/kernel/message.hpp"

#include <string>
#include <string_view>

namespace korvane::messages {

// The line a tool result starts with when the engine reused an earlier confirmed result instead of
// running the tool again (line feed included).
inline constexpr std::string_view kRecoveryReuseLine = "[Recovery: confirmed result reused; tool not executed again]\n";
// What the user sees in place of that line.
inline constexpr std::string_view kRecoveryReuseNote = "（此前已执行过，沿用当时的结果，未重复执行）\n";

// Whether a user message was injected by the program: synthetic, or (after leading white space)
// one of the texts the host and the engine put in the user's place.
[[nodiscard]] bool is_injected_user_text(nimbrell::Message const& message);

// Whether a user message ends an assistant turn: one the user typed, or a goal continuation.
[[nodiscard]] bool counts_as_user_prompt(nimbrell::Message const& message);

// Progress while the model still calls tools, otherwise a candidate for the final answer.
[[nodiscard]] forms::TextSegmentPurpose segment_purpose(nimbrell::Message const& message);

// The text a user bubble shows: only the command line of an /init prompt (the expanded
// instructions after it stay hidden), else the whole text.
[[nodiscard]] std::string first_line_text(std::string_view text);

// A tool output as shown: the reuse line replaced by its note for the user, else unchanged.
[[nodiscard]] std::string recovery_note_display(std::string_view text);

} // namespace korvane::messages
