/*
 * Splits a command segment into words at Unicode white space, strips quotes and folders from
 * words, and skips leading wrapper words so the real program comes first. It also reads the
 * "command" string out of a tool call's JSON arguments and names its first program word. The
 * results of split_words and skip_wrapper_words are views into the caller's text and span.
 * command_name uses command_text and split_words, but not skip_wrapper_words.
 */
#include "desktop/forms/command_words.hpp"

#include "base/json/value.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <array>

namespace korvane::command_words {

namespace {

// Whether the unit at text[at] is white space; base/text owns the table, a unit trims to nothing
// exactly when it is white space.
std::size_t white_space_length(std::string_view text, std::size_t at) {
    // Decoding a whole unit lets split_words step over a multi-byte space such as U+3000 in one
    // move and never split a character.
    text::Utf8Unit const unit = text::decode_unit(text, at);
    return text::trim(text.substr(at, unit.length)).empty() ? unit.length : 0;
}

bool is_duration(std::string_view word) {
    if (word.empty()) return false;
    // At most one unit letter is dropped: "1.5m" becomes "1.5" and passes, "10" passes, "5ms"
    // keeps its "m" and fails, and a bare "s" is empty after the cut and fails.
    if (std::string_view("smhd").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    if (word.empty()) return false;
    return std::ranges::all_of(word, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, word) != names.end();
}

} // namespace

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    std::size_t start = 0;
    while (at < text.size()) {
        // start is the first byte of the current word; a white-space run flushes that word, so
        // repeated blanks or blanks at the edges never give an empty word.
        if (std::size_t const blank = white_space_length(text, at); blank > 0) {
            if (at > start) words.push_back(text.substr(start, at - start));
            at += blank;
            start = at;
        } else {
            at += text::decode_unit(text, at).length;
        }
    }
    if (at > start) words.push_back(text.substr(start, at - start));
    return words;
}

std::string_view strip_quotes(std::string_view word) {
    // Whole runs are removed from each end with no pairing, so "'\"x" gives "x" while a quote
    // inside a word is kept.
    auto const quote = [](char c) { return c == '\'' || c == '"'; };
    while (!word.empty() && quote(word.front())) word.remove_prefix(1);
    while (!word.empty() && quote(word.back())) word.remove_suffix(1);
    return word;
}

std::string_view program_basename(std::string_view word) {
    word = strip_quotes(word);
    if (std::size_t const slash = word.find_last_of("/\\"); slash != std::string_view::npos)
        word.remove_prefix(slash + 1);
    return word;
}

std::span<std::string_view const> skip_wrapper_words(std::span<std::string_view const> words) {
    std::size_t at = 0;
    auto const next_is = [&](std::size_t i, std::initializer_list<std::string_view> names) {
        return i < words.size() && is_one_of(program_basename(words[i]), names);
    };
    // skipped counts wrapper passes, not words: "env -i A=1" is one pass. After eight passes,
    // whatever is left is returned, even another wrapper.
    for (int skipped = 0; skipped < 8 && at < words.size(); ++skipped) {
        std::string_view const raw = words[at];
        std::string_view const name = program_basename(raw);
        // An assignment is tested on the word itself: its value may hold a path ("PATH=/usr/bin"),
        // whose base name would hide the "=".
        if (std::string_view const word = strip_quotes(raw);
            word.find('=') != std::string_view::npos && !word.starts_with('-')) {
            ++at;
        } else if (is_one_of(name, {"sudo", "exec", "time", "bunx", "npx", "nohup", "command"})) {
            ++at;
        } else if (name == "env") {
            ++at;
            while (at < words.size()) {
                std::string_view const word = strip_quotes(words[at]);
                // Options and assignments after env are skipped up to the first word that is
                // neither.
                if (!word.starts_with('-') && word.find('=') == std::string_view::npos) break;
                ++at;
            }
        } else if (name == "timeout") {
            ++at;
            while (at < words.size()) {
                std::string_view const word = program_basename(words[at]);
                if (is_one_of(word, {"-s", "-k", "--signal", "--kill-after"})) {
                    // These options take a value, so two words are skipped. If the option is the
                    // last word, at passes the end and is clamped just below.
                    at += 2;
                } else if (word.starts_with('-')) {
                    ++at;
                } else {
                    break;
                }
            }
            at = std::min(at, words.size());
            // At most one word after the options is taken as the duration, and only when
            // is_duration accepts it, so "timeout rm" leaves "rm" first.
            if (at < words.size() && is_duration(program_basename(words[at]))) ++at;
        } else if (is_one_of(name, {"npm", "pnpm", "yarn", "bun"}) && next_is(at + 1, {"exec", "dlx"})) {
            at += 2;
        } else if (is_one_of(name, {"sh", "bash", "zsh", "dash"}) && next_is(at + 1, {"-c"})) {
            at += 2;
        } else {
            break;
        }
    }
    return words.subspan(std::min(at, words.size()));
}

std::string word_basename_lower(std::string_view word) {
    std::string_view const bare = strip_quotes(word);
    // Only "/" cuts here, unlike program_basename, so a backslash path stays whole and is only
    // lower-cased.
    std::size_t const slash = bare.rfind('/');
    return text::ascii_lower(slash == std::string_view::npos ? bare : bare.substr(slash + 1));
}

std::optional<std::string> command_name(std::string_view arguments_json) {
    std::optional<std::string> const command = tool_args::command_text(arguments_json);
    if (!command) return std::nullopt;
    auto is_assignment = [](std::string_view word) {
        std::size_t const eq = word.find('=');
        // An empty name ("=x") or a name that is not a letter or underscore followed by letters,
        // digits or underscores ("1A=2") is not an assignment, so the word can be returned.
        if (eq == std::string_view::npos || eq == 0) return false;
        std::string_view const name = word.substr(0, eq);
        auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
        if (!letter(name.front())) return false;
        return std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
    };
    for (std::string_view word : split_words(*command)) {
        std::string_view const bare = strip_quotes(word);
        if (bare.empty() || is_assignment(bare)) continue;
        std::size_t const slash = bare.rfind('/');
        std::string_view const name = slash == std::string_view::npos ? bare : bare.substr(slash + 1);
        // A word ending in "/", such as "/usr/bin/", ends the search with none rather than trying
        // the next word.
        if (name.empty()) return std::nullopt;
        return text::ascii_lower(name);
    }
    return std::nullopt;
}

} // namespace korvane::command_words

namespace korvane::tool_args {

std::optional<std::string> command_text(std::string_view arguments_json) {
    // Parsed without a callback or exceptions, malformed text or text with anything after the
    // value gives a discarded value instead of throwing.
    json::Value const parsed = json::Value::parse(arguments_json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto const command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) return std::nullopt;
    return command->get<std::string>();
}

} // namespace korvane::tool_args
