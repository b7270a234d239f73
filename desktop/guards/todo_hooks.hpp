// The to-do list's eager mode for a session: whether the agent is nudged to keep a to-do list
// from the start ("always"), only when it helps ("preferred") or left to the model ("auto"). The
// requested mode comes from `KORVANE_TODO_EAGER`; some models are known to need "always", and
// Ollama servers cannot honour it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::todo_hooks {

enum class EagerMode : std::uint8_t { Auto = 0, Preferred = 1, Always = 2 };

// The mode `KORVANE_TODO_EAGER` asks for: trimmed and ASCII lower-cased, "auto", "preferred" or
// "always"; unset or empty is none, and any other value is none after the line
// "[todo] KORVANE_TODO_EAGER=<value> 无法识别，按未设置处理" on standard error.
[[nodiscard]] std::optional<EagerMode> requested_eager_mode(std::optional<std::string_view> value);

// The decision for a session.
struct EagerDecision {
    bool not_deepseek = true;
    EagerMode mode = EagerMode::Preferred;
    friend bool operator==(EagerDecision const&, EagerDecision const&) = default;
};

// The mode to use for `model` served by `provider_id`, given the requested mode and the switch
// `KORVANE_TODO_BLIND_OFF` ("true", "on" or "1", trimmed, ASCII case ignored).
[[nodiscard]] EagerDecision resolve_eager_mode(std::string_view model, std::string_view provider_id,
                                               std::optional<EagerMode> requested,
                                               std::optional<std::string_view> blind_off);

} // namespace korvane::todo_hooks
