/*
 * Decides which configured hooks run: the event must match first, then the hook's matcher is split
 * at "|" and each trimmed alternative is tried against the whole subject with a wildcard where
 * only "*" is special. hooks_for_event filters through entry_applies and returns pointers into the
 * caller's vector, which stay valid only while that vector is neither destroyed nor reallocated.
 * post_tool_entry_applies differs only when no subject is given.
 */
#include "engine/capabilities/cc_hooks/matcher.hpp"

#include <cstddef>

namespace nimbrell::cc_hooks {

namespace {

// An empty or all-blank text gives an empty view; for "  Bash " first is 2 and the last non-blank
// is 5, so the length is 5 - 2 + 1 = 4.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    std::size_t const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Whole-text wildcard match where only "*" is special. Greedy with one back-track point: the
// last "*" seen absorbs one more character whenever the rest fails, which is linear for patterns
// with a single star and never worse than quadratic.
bool wildcard_matches(std::string_view pattern, std::string_view subject) {
    std::size_t p = 0, s = 0;
    // star is the index of the last "*" met (npos before any); resume is the subject index where
    // that star's absorbed run currently ends.
    std::size_t star = std::string_view::npos, resume = 0;
    while (s < subject.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = s;
        } else if (p < pattern.size() && pattern[p] == subject[s]) {
            ++p;
            ++s;
        } else if (star != std::string_view::npos) {
            // Retry just after the last star, letting it take one more subject character. Example
            // "a*b" on "aXb": the star sets resume to 1, 'b' fails on 'X', so s becomes 2 and 'b'
            // then matches.
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

} // namespace

bool matcher_accepts(std::optional<std::string> const& matcher, std::string_view subject) {
    // A padded " * " is not caught here, but its trimmed alternative "*" still takes every
    // subject.
    if (!matcher || matcher->empty() || *matcher == "*") return true;
    std::string_view rest = *matcher;
    while (true) {
        std::size_t const bar = rest.find('|');
        // With no "|" left, bar is npos and substr takes all of rest; an empty alternative, as in
        // "read_file|", matches only an empty subject.
        if (wildcard_matches(trimmed(rest.substr(0, bar)), subject)) return true;
        if (bar == std::string_view::npos) return false;
        rest.remove_prefix(bar + 1);
    }
}

bool entry_applies(HookEvent event, std::optional<std::string_view> subject, ConfiguredHook const& hook) {
    if (hook.event != event) return false;
    return !subject || matcher_accepts(hook.matcher, *subject);
}

bool post_tool_entry_applies(HookEvent event, std::optional<std::string_view> subject, ConfiguredHook const& hook) {
    if (hook.event != event) return false;
    if (subject) return matcher_accepts(hook.matcher, *subject);
    // The matcher is compared as raw text here, so "" and " * " do not run, although both take
    // every subject when one is given.
    return !hook.matcher || *hook.matcher == "*";
}

std::vector<ConfiguredHook const*> hooks_for_event(std::vector<ConfiguredHook> const& hooks, HookEvent event,
                                                   std::optional<std::string_view> subject) {
    std::vector<ConfiguredHook const*> selected;
    for (ConfiguredHook const& hook : hooks)
        if (entry_applies(event, subject, hook)) selected.push_back(&hook);
    return selected;
}

} // namespace nimbrell::cc_hooks
