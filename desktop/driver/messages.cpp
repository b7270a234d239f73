#include "desktop/driver/messages.hpp"

#include "base/text/utf8.hpp"

#include <array>
#include <string_view>

namespace korvane::messages {

bool is_injected_user_text(nimbrell::Message const& message) {
    if (message.synthetic) return true;
    static constexpr std::array<std::string_view, 6> prefixes = {
        "[Auto-read from error:",  "[Additional context from user]:",
        "[Context was compressed", "Output limit hit.",
        "[Agent nudge:",           "[Goal continuation]",
    };
    std::string_view const text = korvane::text::trim_start(message.text);
    for (auto prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

} // namespace korvane::messages
