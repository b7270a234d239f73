/*
 * Decides whether a folder name is skipped. It compares the name byte for byte with a fixed list,
 * then checks the ".venv-" prefix and "appdata" in any ASCII case, and wraps that test plus one
 * exact extra name in a shared, immutable predicate.
 */
#include "engine/capabilities/world/walk_skip.hpp"

#include <array>

namespace nimbrell::walk_skip {

namespace {

constexpr std::array<std::string_view, 20> default_names = {
    "node_modules", ".git",  "target",  "__pycache__", ".next", "dist", "build",   ".cache", "vendor", ".venv",
    "venv",         ".idea", ".vscode", "datalog",     "logs",  "log",  ".claude", "runs",   "tmp",    "temp",
};

// `lower` must already be lowercase: only `text` is folded, and only A–Z, so other bytes must
// match exactly; "AppData" becomes "appdata".
bool equals_ascii_case_insensitive(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

} // namespace

bool is_default_skipped_dir(std::string_view name) {
    for (std::string_view skipped : default_names) {
        if (name == skipped) return true;
    }
    // ".venv-3.12" is skipped by the prefix, but ".venv3" has no dash and is not.
    return name.starts_with(".venv-") || equals_ascii_case_insensitive(name, "appdata");
}

SkipPredicate make_skip_filter(std::string extra_name) {
    return std::make_shared<std::function<bool(std::string_view)> const>(
        [extra = std::move(extra_name)](std::string_view name) {
            return is_default_skipped_dir(name) || name == extra;
        });
}

} // namespace nimbrell::walk_skip
