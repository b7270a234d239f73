#include "desktop/guards/todo_hooks.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "base/text/utf8.hpp"

namespace korvane::todo_hooks {
namespace {

// Lower case, and "_" and blanks as "-": "GLM_5.2 Pro" is "glm-5.2-pro".
std::string normalized_model(std::string_view model) {
    std::string out = text::ascii_lower(model);
    for (char& c : out)
        if (c == '_' || c == ' ') c = '-';
    return out;
}

bool needs_always(std::string const& model) {
    // These are substring matches on the normalised name: "glm-5.2-pro" matches "glm-5.2".
    constexpr std::array<std::string_view, 4> families = {"deepseek-flash", "deepseek-v4-flash", "glm-5.2", "glm-5.3"};
    for (auto family : families)
        if (model.find(family) != std::string::npos) return true;
    return false;
}

} // namespace

std::optional<EagerMode> requested_eager_mode(std::optional<std::string_view> value) {
    // An absent value, invalid UTF-8 or a blank value all mean unset, and nothing is logged.
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    std::string_view const trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    std::string const lowered = text::ascii_lower(trimmed);
    if (lowered == "auto") return EagerMode::Auto;
    if (lowered == "preferred") return EagerMode::Preferred;
    if (lowered == "always") return EagerMode::Always;
    // Only recognised words are accepted. Anything else is logged in lower case and then treated
    // as unset.
    std::string const line = "[todo] KORVANE_TODO_EAGER=" + lowered + " 无法识别，按未设置处理\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
}

EagerDecision resolve_eager_mode(std::string_view model, std::string_view provider_id,
                                 std::optional<EagerMode> requested, std::optional<std::string_view> blind_off) {
    std::string const normalized = normalized_model(model);
    EagerDecision decision;
    // A plain substring test, so any name containing "deepseek" sets this to false.
    decision.not_deepseek = normalized.find("deepseek") == std::string::npos;
    std::string const blind = blind_off ? text::ascii_lower(text::trim(*blind_off)) : std::string();
    // A blind-off value of "true", "on" or "1" (any case, trimmed) skips the model rule, so the
    // request, or Preferred when there is none, decides.
    if (blind == "true" || blind == "on" || blind == "1") {
        decision.mode = requested.value_or(EagerMode::Preferred);
    } else if (needs_always(normalized)) {
        // For these families, only an explicit Preferred avoids Always. A request of Auto, or
        // none, becomes Always.
        decision.mode = requested == EagerMode::Preferred ? EagerMode::Preferred : EagerMode::Always;
    } else {
        decision.mode = requested.value_or(EagerMode::Preferred);
    }
    // The provider id is lowered but not trimmed. "Ollama" with Always, however reached, ends as
    // Preferred.
    if (decision.mode == EagerMode::Always && text::ascii_lower(provider_id) == "ollama") {
        std::fputs("[todo] eager=always is unsupported by provider type ollama; using preferred\n", stderr);
        decision.mode = EagerMode::Preferred;
    }
    return decision;
}

} // namespace korvane::todo_hooks
