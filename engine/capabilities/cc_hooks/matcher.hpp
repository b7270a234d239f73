// Which configured hooks run for one event. A hook names its event and may narrow it with a
// matcher over the event's subject (for tool events the tool name): alternatives separated by "|",
// each trimmed and compared with the whole subject, where "*" stands for any run of characters and
// every other character for itself (case-sensitive). No matcher, an empty one and "*" take every
// subject. Events without a subject (session, prompt, stop) run every hook of the event whatever
// its matcher. After a tool call whose tool is not known, only hooks with no matcher or "*" run.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/capabilities/cc_hooks/hooks_file.hpp"

namespace nimbrell::cc_hooks {

// Whether `matcher` takes `subject`.
[[nodiscard]] bool matcher_accepts(std::optional<std::string> const& matcher, std::string_view subject);

// Whether `hook` runs for `event` with `subject`; without a subject every hook of the event runs.
[[nodiscard]] bool entry_applies(HookEvent event, std::optional<std::string_view> subject, ConfiguredHook const& hook);

// As `entry_applies`, for the events after a tool call: without a subject (the call's tool is not
// known) only a hook with no matcher or exactly "*" runs.
[[nodiscard]] bool post_tool_entry_applies(HookEvent event, std::optional<std::string_view> subject,
                                           ConfiguredHook const& hook);

// The hooks `entry_applies` selects, in list order.
[[nodiscard]] std::vector<ConfiguredHook const*>
hooks_for_event(std::vector<ConfiguredHook> const& hooks, HookEvent event, std::optional<std::string_view> subject);

} // namespace nimbrell::cc_hooks
