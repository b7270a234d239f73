// Rule packs: for each language or file kind among a review batch's files, a short list of what a
// reviewer of that kind of file must look at. The focus block names, per pack, the files it applies
// to; the host puts it first in the review task text. A rules folder may replace a pack's built-in
// text with "<pack>.md".
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrell::rules {

// One pack: its lower-case name and its rule text.
struct RulePack {
    std::string_view name;
    std::string_view text;
};

// Every built-in pack, in name order.
[[nodiscard]] std::span<RulePack const> built_in_packs();

// The built-in text of the pack named `name`, or none.
[[nodiscard]] std::optional<std::string_view> built_in_text(std::string_view name);

// Whether `name` matches `pattern`, where '*' stands for any run of characters (none included) and
// every other character for itself.
[[nodiscard]] bool matches_name_pattern(std::string_view pattern, std::string_view name);

// The pack of a file: its last '/'-separated component, ASCII letters lower-cased, against the
// file-name patterns in order; the first match wins. None when no pattern matches.
[[nodiscard]] std::optional<std::string_view> pack_for_path(std::string_view path);

// The focus block for the batch's files (in batch order), or the empty text when no pack applies.
// A readable, non-blank "<pack>.md" in `rules_dir` replaces that pack's built-in text.
[[nodiscard]] std::string render_review_focus(std::span<std::string const> paths,
                                              std::optional<std::filesystem::path> const& rules_dir = std::nullopt);

} // namespace nimbrell::rules
