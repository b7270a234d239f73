/*
 * Builds a markdown review plan from unified diff text: the changed-file list, lifecycle ordering
 * checks per hunk, and a capped list of symbol targets, each with a reason and a tool recipe. A
 * shared line walker tracks the current file from "+++ " lines and skips lines of non-code files.
 * collect_targets and lifecycle_checks both run on it: the first adds targets from hunk headers
 * and from added and context lines, the second buffers each hunk and judges it when the next hunk
 * or file starts. Targets live in a std::set, so their order and deduplication follow
 * ImpactTarget's ordering.
 */
#include "engine/review/impact_plan.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>

#include "base/text/utf8.hpp"
#include "engine/review/diff.hpp"

namespace nimbrell::impact_plan {

namespace {

constexpr std::string_view kChangedSymbol = "changed symbol";
constexpr std::string_view kLifecycle = "state/lifecycle";
constexpr std::string_view kRegionReason =
    "the hunk changes a named code region; check callers, callees, and contract consumers";
constexpr std::string_view kTokenReason =
    "event, phase, status, or turn lifecycle changes require checking producers and consumers in order";
constexpr std::string_view kPairedReason =
    "paired lifecycle events and terminal notifications must be checked together for ordering regressions";
constexpr std::string_view kDeclaredReason =
    "state-machine or event lifecycle changes can break producer/consumer ordering and cancellation paths";

// Caps on how many names one hunk header gives, how many lifecycle tokens one line gives, and how
// many targets the plan prints.
constexpr std::size_t kHeaderNames = 3;
constexpr std::size_t kLifecycleTokensPerLine = 8;
constexpr std::size_t kPrintedTargets = 24;

// Only the capitalized entries change an outcome, since a lowercase word without '_' already fails
// is_identifier.
constexpr std::array<std::string_view, 16> kStopWords = {
    "pub",  "let",  "mut",  "Vec",  "use",   "mod",    "self",   "Self",
    "Some", "None", "true", "impl", "false", "String", "Option", "Result",
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(parts, [&](std::string_view part) { return contains(text, part); });
}

// ASCII only, so each byte of a multi-byte UTF-8 character ends a token.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The suffix test is case-sensitive on the token as written, the substring test runs on its
// lower-cased form; "Status" passes, while "status" fails is_identifier first.
bool is_lifecycle_token(std::string_view token) {
    if (!is_identifier(token)) return false;
    if (token.ends_with("Event") || token.ends_with("Update") || token.ends_with("Phase") || token.ends_with("State"))
        return true;
    return contains_any(korvane::text::ascii_lower(token), {"finish", "turncomplete", "cancel", "goal", "status"});
}

// Suffixes are matched on the lower-cased full path, so "docs/README.MD" counts; exact names are
// matched case-sensitively on the last path component only.
bool is_non_code(std::string_view path) {
    std::string const lower = korvane::text::ascii_lower(path);
    for (std::string_view suffix :
         {".lock", "go.sum", "package-lock.json", "pnpm-lock.yaml", ".md", ".markdown", ".txt", ".rst", ".adoc"})
        if (std::string_view(lower).ends_with(suffix)) return true;
    std::size_t const slash = path.rfind('/');
    std::string_view const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (std::string_view exact : {".packaged", "manifest.yml", "manifest.yaml", "commands.json", ".audit-result.json",
                                   ".submit-state.json", ".feedback-state.json"})
        if (name == exact) return true;
    return false;
}

// The events that must be checked together with a lifecycle token (lower-cased).
std::span<std::string_view const> paired_events(std::string_view token) {
    static constexpr std::array<std::string_view, 4> kAfterFinish = {"TurnComplete", "GoalUpdate", "PhaseChange",
                                                                     "Idle"};
    static constexpr std::array<std::string_view, 3> kAfterGoalUpdate = {"TurnComplete", "finish_turn", "PhaseChange"};
    static constexpr std::array<std::string_view, 3> kAfterTurnComplete = {"GoalUpdate", "finish_turn", "PhaseChange"};
    // Tests run in this order, so a token containing both "finish" and "goalupdate" gets the
    // finish list only; the spans refer to static arrays and outlive the call.
    if (contains(token, "finish")) return kAfterFinish;
    if (contains(token, "goalupdate")) return kAfterGoalUpdate;
    if (contains(token, "turncomplete")) return kAfterTurnComplete;
    return {};
}

enum class LineKind { Added, Removed, Context, Other };

LineKind kind_of(std::string_view line) {
    // Lines starting with "+++" or "---" count as Other even inside a hunk, as do "@@" and "\"
    // lines.
    if (line.starts_with('+') && !line.starts_with("+++")) return LineKind::Added;
    if (line.starts_with('-') && !line.starts_with("---")) return LineKind::Removed;
    if (line.starts_with(' ')) return LineKind::Context;
    return LineKind::Other;
}

// Callers pass only Added, Removed or Context lines, which hold at least their marker byte;
// substr(1) on an empty view would throw.
std::string_view content_of(std::string_view line) {
    return korvane::text::trim(line.substr(1));
}

// Walks the diff's lines with the file each belongs to: `on_file` sees every "+++ " line (before
// the file changes), `on_line` every later line of a code file.
template <class OnFile, class OnLine>
void walk(std::string_view diff, OnFile on_file, OnLine on_line) {
    // Empty before the first "+++ " line and after "+++ /dev/null", so preamble lines and the
    // lines of a deleted file never reach on_line.
    std::optional<std::string> file;
    std::size_t start = 0;
    while (start < diff.size()) {
        std::size_t feed = diff.find('\n', start);
        if (feed == std::string_view::npos) feed = diff.size();
        std::string_view line = diff.substr(start, feed - start);
        start = feed + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("+++ ")) {
            on_file(file);
            std::string_view path = korvane::text::trim(line.substr(4));
            // "b/" is removed before the "/dev/null" test, which the bare "/dev/null" path does
            // not affect.
            if (path.starts_with("b/")) path.remove_prefix(2);
            if (path == "/dev/null")
                file.reset();
            else
                file = std::string(path);
            continue;
        }
        if (!file || is_non_code(*file)) continue;
        on_line(*file, line);
    }
    // The last call lets the caller finish the state of the final file, such as its last buffered
    // hunk.
    on_file(file);
}

std::set<ImpactTarget> collect_targets(std::string_view diff) {
    std::set<ImpactTarget> targets;
    auto add = [&](std::string const& file, std::string_view symbol, std::string_view kind, std::string_view reason) {
        targets.insert(ImpactTarget{file, std::string(symbol), std::string(kind), std::string(reason)});
    };
    walk(
        diff, [](std::optional<std::string> const&) {},
        [&](std::string const& file, std::string_view line) {
            if (line.starts_with("@@")) {
                // Names come from the text after the last "@@"; for "@@ -1 +1 @@ impl Foo for
                // Bar_baz", "impl" is a stop word and "for" fails is_identifier, so Foo and
                // Bar_baz are taken.
                std::string_view const context = line.substr(line.rfind("@@") + 2);
                std::size_t taken = 0;
                for (std::string_view token : identifier_tokens(context)) {
                    if (taken == kHeaderNames) break;
                    if (!is_identifier(token)) continue;
                    add(file, token, kChangedSymbol, kRegionReason);
                    ++taken;
                }
                return;
            }
            LineKind const kind = kind_of(line);
            // Removed lines give no targets: only code present after the change is named.
            if (kind == LineKind::Other || kind == LineKind::Removed) return;
            std::string_view const content = content_of(line);
            if (content.empty()) return;

            std::size_t taken = 0;
            for (std::string_view token : identifier_tokens(content)) {
                // Only tokens that pass is_lifecycle_token count toward the cap, and each may add
                // up to four paired events.
                if (taken == kLifecycleTokensPerLine) break;
                if (!is_lifecycle_token(token)) continue;
                ++taken;
                add(file, token, kLifecycle, kTokenReason);
                std::string const lower = korvane::text::ascii_lower(token);
                for (std::string_view event : paired_events(lower)) add(file, event, kLifecycle, kPairedReason);
            }

            if (kind != LineKind::Added) return;
            std::string const lower_content = korvane::text::ascii_lower(content);
            // Each keyword is looked up once, at its first occurrence anywhere in the line; a "pub
            // fn " line also matches "fn ", but both yield the same target, which the set keeps
            // once.
            for (std::string_view keyword :
                 {"fn ", "struct ", "enum ", "trait ", "impl ", "pub fn ", "pub struct ", "pub enum "}) {
                std::size_t const at = content.find(keyword);
                if (at == std::string_view::npos) continue;
                std::vector<std::string_view> const after = identifier_tokens(content.substr(at + keyword.size()));
                auto const name = std::ranges::find_if(after, is_identifier);
                if (name == after.end()) continue;
                // The name comes from the line itself, so its lower-cased form already appears in
                // lower_content, and the choice rests on the whole lower-cased line: "fn
                // start_turn()" contains "turn" and is filed as lifecycle.
                std::string const probe = std::string(*name) + " " + lower_content;
                if (contains_any(probe, {"event", "phase", "state", "finish", "turn", "goal"}))
                    add(file, *name, kLifecycle, kDeclaredReason);
                else
                    add(file, *name, kChangedSymbol, kRegionReason);
            }
        });
    return targets;
}

std::set<std::string> lifecycle_checks(std::string_view diff) {
    std::set<std::string> checks;
    std::vector<std::string_view> hunk;
    std::optional<std::string> hunk_file;
    // Judges the buffered hunk, then empties the buffer; it runs at every hunk header and every
    // file change, so a buffered hunk never spans two files.
    auto check = [&] {
        if (hunk_file && !hunk.empty()) {
            bool terminal_added = false;
            bool terminal_removed = false;
            bool follow_up = false;
            for (std::string_view line : hunk) {
                LineKind const kind = kind_of(line);
                if (kind == LineKind::Other) continue;
                std::string const lower = korvane::text::ascii_lower(content_of(line));
                bool const terminal =
                    contains_any(lower, {"finish_turn", "turncomplete", "phasechange(agentphase::idle"});
                if (terminal && kind == LineKind::Added) terminal_added = true;
                if (terminal && kind == LineKind::Removed) terminal_removed = true;
                // An added "PhaseChange(AgentPhase::Idle" line sets both flags by itself, since it
                // holds "phasechange" as well as the terminal marker.
                if (kind != LineKind::Removed &&
                    contains_any(lower, {"goal_update", "goalupdate", "phasechange", "tokenusage", "emit("}))
                    follow_up = true;
            }
            if (terminal_added && follow_up) {
                // A terminal marker both removed and added in one hunk reads as a move, which gets
                // the reordering message instead of the same-hunk one.
                if (terminal_removed)
                    checks.insert("`" + *hunk_file +
                                  "` reorders a terminal event around a follow-up update. Verify consumers still "
                                  "receive and process the follow-up update after the terminal event, especially "
                                  "non-goal turns and UIs that stop reading on `TurnComplete`/idle phase.");
                else
                    checks.insert("`" + *hunk_file +
                                  "` emits a terminal event in the same hunk as follow-up update/event emission. "
                                  "Verify terminal handling does not close the turn before later updates are "
                                  "delivered, especially non-goal paths.");
            }
        }
        hunk.clear();
        hunk_file.reset();
    };
    walk(
        diff, [&](std::optional<std::string> const&) { check(); },
        [&](std::string const& file, std::string_view line) {
            if (line.starts_with("@@")) {
                // The buffered hunk is judged before hunk_file is set, so the header becomes the
                // first line of the new buffer, where kind_of skips it as Other.
                check();
                hunk_file = file;
            }
            if (hunk_file) hunk.push_back(line);
        });
    return checks;
}

} // namespace

// Tokens are runs of word bytes with leading and trailing '_' stripped ("__init__" gives "init", a
// lone "_" gives nothing); they are views into `text`, which must outlive them.
std::vector<std::string_view> identifier_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && !is_word_byte(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && is_word_byte(text[end])) ++end;
        std::string_view token = text.substr(at, end - at);
        at = end;
        while (!token.empty() && token.front() == '_') token.remove_prefix(1);
        while (!token.empty() && token.back() == '_') token.remove_suffix(1);
        if (!token.empty()) tokens.push_back(token);
    }
    return tokens;
}

// Passes when the token has at least three bytes, is not a stop word, holds a letter, and contains
// '_' or starts with a capital: "foo_bar" and "Foo" pass, "foobar" and "1_2" fail.
bool is_identifier(std::string_view token) {
    if (token.size() < 3) return false;
    if (std::ranges::find(kStopWords, token) != kStopWords.end()) return false;
    bool const has_letter =
        std::ranges::any_of(token, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (!has_letter) return false;
    return contains(token, "_") || (token.front() >= 'A' && token.front() <= 'Z');
}

// Returns every target in set order, without the kPrintedTargets cap.
std::vector<ImpactTarget> impact_targets(std::string_view diff) {
    std::set<ImpactTarget> const targets = collect_targets(diff);
    return {targets.begin(), targets.end()};
}

std::string build_impact_plan(std::string_view diff) {
    std::string out = "## Review impact plan (deterministic, code-graph guided)\n\n"
                      "Use this plan to keep exploration bounded. Prefer code-intelligence tools over broad "
                      "grep/read loops. The DIFF remains authoritative.\n\n";
    std::vector<std::string> const files = diff::changed_files(diff);
    if (files.empty()) {
        out += "- Changed files: none parsed from the diff.\n";
    } else {
        out += "- Changed files:\n";
        for (std::string const& file : files) out += "  - " + file + "\n";
    }

    std::set<std::string> const checks = lifecycle_checks(diff);
    if (!checks.empty()) {
        out += "\nLifecycle contract checks:\n";
        for (std::string const& check : checks) out += "- " + check + "\n";
    }

    // Recomputed here from the diff rather than taken from impact_targets; both give the same set.
    std::set<ImpactTarget> const targets = collect_targets(diff);
    if (targets.empty()) {
        out += "\nNo high-risk symbol targets were inferred. Review the changed hunks and only use deeper code-graph "
               "tools if a hunk changes runtime behavior, dependency resolution, or public contracts.\n";
        return out;
    }
    out += "\nHigh-risk review targets. For each target, first inspect the changed hunk, then use "
           "`list_symbols`/`read_symbol` for local context and `find_references` + `trace_callers`/`trace_callees` "
           "or `file_dependencies`/`blast_radius` for the affected path. Do not conclude clean until these target "
           "contracts are checked:\n";
    std::size_t shown = 0;
    for (ImpactTarget const& target : targets) {
        // Prints the first kPrintedTargets targets in set order and drops the rest.
        if (shown++ == kPrintedTargets) break;
        out += "\n- `" + target.symbol + "` in `" + target.file + "` [" + target.kind + "]\n";
        out += "  - why: " + target.reason + "\n";
        out += "  - code-graph recipe: `list_symbols`/`read_symbol` in this file; `find_references` for `" +
               target.symbol +
               "`; `trace_callers`/`trace_callees` if the graph has this symbol; `file_dependencies` or "
               "`blast_radius` for the file when symbol graph is unavailable.\n";
    }
    return out;
}

} // namespace nimbrell::impact_plan
