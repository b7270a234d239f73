// The review impact plan: a deterministic text, computed from the diff alone, that tells the
// reviewer where to spend its exploration — the changed files, hunks that reorder lifecycle events,
// and high-risk named code regions, each with a recipe of code-graph tool calls. It reads no files
// and calls no tools: the same diff always gives the same plan, and its length is bounded (3 names
// per hunk header, 8 lifecycle tokens per line, 24 printed targets).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::impact_plan {

// One high-risk target; targets sort by file, symbol, kind, then reason.
struct ImpactTarget {
    std::string file;
    std::string symbol;
    std::string kind;
    std::string reason;
    friend auto operator<=>(ImpactTarget const&, ImpactTarget const&) = default;
};

// The identifier tokens of `text`: maximal runs of ASCII letters, digits and '_', without leading
// and trailing '_', empty runs dropped.
[[nodiscard]] std::vector<std::string_view> identifier_tokens(std::string_view text);

// Whether a token may name a target: 3 bytes or more, not a common keyword or type, holds a
// letter, and holds '_' or begins with an upper-case letter.
[[nodiscard]] bool is_identifier(std::string_view token);

// The targets the diff yields, in order (all of them, not only the printed ones).
[[nodiscard]] std::vector<ImpactTarget> impact_targets(std::string_view diff);

// The plan text for `diff`.
[[nodiscard]] std::string build_impact_plan(std::string_view diff);

} // namespace nimbrell::impact_plan
