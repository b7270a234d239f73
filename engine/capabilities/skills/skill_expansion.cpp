/*
 * Expands a skill record's body in three passes over a working copy. First the session-id and
 * skill-folder markers are replaced, so inline commands can use them. Then, only when the record
 * allows shell, each "!`...`" runs through sh -c and is replaced by its output. Last, one scan
 * fills the argument placeholders, along with any markers that inserted text brought in. No pass
 * rescans text it has just inserted, and render_skill_for_use adds a folder reminder in front of
 * render_skill_body's result for "SKILL.md" files.
 */
#include "engine/capabilities/skills/skill_expansion.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/process/child_process.hpp"
#include "base/text/utf8.hpp"

namespace nimbrell::skill {

namespace {

// Both markers are replaced in render_skill_body before commands run, and again inside
// fill_placeholders.
constexpr std::string_view session_marker = "${CLAUDE_SESSION_ID}";
constexpr std::string_view dir_marker = "${CLAUDE_SKILL_DIR}";

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again.
void skill_expansion_replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool skill_expansion_is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The number written by the digits at text[at...], and where they end; none without digits or
// when the number does not fit.
std::optional<std::pair<std::size_t, std::size_t>> read_index(std::string_view text, std::size_t at) {
    std::size_t end = at;
    std::size_t value = 0;
    bool overflow = false;
    while (end < text.size() && skill_expansion_is_digit(text[end])) {
        std::size_t const digit = static_cast<std::size_t>(text[end] - '0');
        // Multiplying by 10 and adding the digit passes the maximum exactly when value exceeds
        // (max - digit) / 10. Digits are still consumed after that, so `end` lands after the whole
        // run.
        if (value > (static_cast<std::size_t>(-1) - digit) / 10) overflow = true;
        value = value * 10 + digit;
        ++end;
    }
    if (end == at) return std::nullopt;
    // The saturated value is at least any word count, so an oversized index is treated as out of
    // range, just as "$3" is with three words.
    if (overflow) value = static_cast<std::size_t>(-1);
    return std::pair{value, end};
}

// "30 s", or "200 ms" for a limit of no whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
    // For example, 30000 ms gives "30 s" and 1500 ms gives "1500 ms".
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// What one inline command contributes: its output, and on failure its error text.
std::string command_output(std::string const& command, ExpansionOptions const& options) {
    korvane::process::SpawnOptions spawn;
    spawn.argv = {"sh", "-c", command};
    korvane::process::RunOptions run;
    run.timeout = options.command_timeout;
    run.cancel = options.cancel;
    auto const result = korvane::process::run_sync(spawn, std::move(run));
    // A command that could not be run at all yields only this error note, with no output.
    if (!result) return "[error: " + result.error() + "]";
    std::string out = korvane::text::lossy_utf8(result->out);
    // Standard error is added only for a non-zero status, trimmed and after a newline. With echo's
    // own newline this leaves a blank line, as in "out\n\nbad thing".
    if (result->status.code != 0) {
        std::string const err = korvane::text::lossy_utf8(result->err);
        std::string_view const trimmed = korvane::text::trim(err);
        if (!trimmed.empty()) out.append("\n").append(trimmed);
    }
    if (result->timed_out) {
        // Trailing white space is trimmed first, so the time-out note goes on the line right after
        // the last printed text.
        out.resize(korvane::text::trim_end(out).size());
        if (!out.empty()) out += '\n';
        out += "[error: the command did not finish within " + limit_text(options.command_timeout) + " and was stopped]";
    } else if (result->cancelled) {
        out += "\n[error: cancelled]";
    }
    out.resize(korvane::text::trim_end(out).size());
    return out;
}

// Replaces each inline command by its output, left to right. What a command prints is text: a
// "!`...`" in it (a commit message, a file's content) is never run.
void run_inline_commands(std::string& text, ExpansionOptions const& options) {
    std::size_t from = 0;
    // The token is checked before each command, so after cancelling no further command starts and
    // the remaining text stays as written.
    while (!options.cancel.is_cancelled()) {
        std::size_t const open = text.find("!`", from);
        if (open == std::string::npos) return;
        std::size_t const close = text.find('`', open + 2);
        // An opening "!`" with no closing backtick ends the scan, and it stays as written.
        if (close == std::string::npos) return;
        std::string const output = command_output(text.substr(open + 2, close - open - 2), options);
        text.replace(open, close + 1 - open, output);
        // Scanning resumes after the inserted output, so a "!`...`" printed by a command never
        // runs, while later commands in the skill text still do.
        from = open + output.size();
    }
}

// One left-to-right pass over the placeholders; what is put in is not scanned again.
std::string fill_placeholders(std::string_view text, std::string_view arguments,
                              std::vector<std::string_view> const& words, std::string_view session_id,
                              std::string_view dir) {
    constexpr std::string_view indexed = "$ARGUMENTS[";
    constexpr std::string_view whole = "$ARGUMENTS";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::string_view const rest = text.substr(at);
        if (text[at] != '$') {
            out += text[at++];
            continue;
        }
        // This branch always ends the step, so text starting "$ARGUMENTS[" never reaches the
        // whole-arguments case: "$ARGUMENTS[x]" stays as written instead of becoming all arguments
        // followed by "[x]".
        if (rest.starts_with(indexed)) {
            auto const index = read_index(text, at + indexed.size());
            if (index && index->second < text.size() && text[index->second] == ']' && index->first < words.size()) {
                out += words[index->first];
                at = index->second + 1;
            } else {
                // Without digits, a closing ']' and an existing word, only the '$' is copied; the
                // rest of "$ARGUMENTS[7]" then follows as plain text.
                out += '$';
                ++at;
            }
            continue;
        }
        // The body's own markers were already replaced; these are ones brought in by inserted
        // text, such as command output.
        if (rest.starts_with(session_marker)) {
            out += session_id;
            at += session_marker.size();
            continue;
        }
        if (rest.starts_with(dir_marker)) {
            out += dir;
            at += dir_marker.size();
            continue;
        }
        if (rest.starts_with(whole)) {
            out += arguments;
            at += whole.size();
            continue;
        }
        // "$N" picks the zero-based word N, so with words alpha, beta and gamma, "$0|$2" gives
        // "alpha|gamma".
        if (auto const index = read_index(text, at + 1)) {
            if (index->first < words.size()) {
                out += words[index->first];
            } else {
                // An index past the last word copies the '$' and its digits unchanged.
                out += text.substr(at, index->second - at);
            }
            at = index->second;
            continue;
        }
        out += text[at++];
    }
    return out;
}

} // namespace

std::vector<std::string_view> split_arguments(std::string_view arguments) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < arguments.size()) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(arguments, at);
        // An invalid UTF-8 unit never counts as space, so it stays inside a word. Stepping by
        // whole units lets multi-byte spaces such as U+3000 separate words.
        bool const space = unit.valid && is_unicode_space(unit.scalar);
        if (space && start != std::string_view::npos) {
            // Words are views into `arguments` and are valid only while its characters are.
            words.push_back(arguments.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
        at += unit.length;
    }
    if (start != std::string_view::npos) words.push_back(arguments.substr(start));
    return words;
}

std::string render_skill_body(SkillRecord const& skill, std::string_view arguments, std::string_view session_id,
                              ExpansionOptions const& options) {
    std::string const dir = skill.location.string();
    std::string text = skill.body;
    // Filled before commands run, so a command line can name the skill folder or the session id.
    skill_expansion_replace_all(text, session_marker, session_id);
    skill_expansion_replace_all(text, dir_marker, dir);
    // A skill from a root the user does not vouch for shows its commands; it never runs them.
    if (skill.shell_allowed) run_inline_commands(text, options);
    // Placeholders are filled after commands, so argument text is never put into a command line.
    std::string out = fill_placeholders(text, arguments, split_arguments(arguments), session_id, dir);
    // The test reads the stored body, so a body using only "$0"-style words still gets the
    // trailer, and a "$ARGUMENTS" printed by a command does not suppress it.
    if (skill.body.find("$ARGUMENTS") == std::string::npos && !korvane::text::trim(arguments).empty())
        out.append("\n\nARGUMENTS: ").append(arguments);
    return out;
}

std::string render_skill_for_use(SkillRecord const& skill, std::string_view arguments, std::string_view session_id,
                                 ExpansionOptions const& options) {
    std::string body = render_skill_body(skill, arguments, session_id, options);
    // Only a file named exactly "SKILL.md" gets the reminder.
    if (skill.file.filename() != "SKILL.md") return body;
    std::string folder = skill.location.string();
    // Backslashes become '/' only in the reminder; the body keeps the folder as stored.
    std::replace(folder.begin(), folder.end(), '\\', '/');
    std::string text = "<system-reminder>\nThis skill is installed at: " + folder +
                       "\nAny files it references (e.g. `scripts/…`, `references/…`, templates) live UNDER that "
                       "directory, NOT the current working directory. Resolve every relative path in this skill "
                       "against the skill directory above — for a bundled script, run it by its absolute path under "
                       "that directory. Do not search the project / working directory for these files.\n"
                       "</system-reminder>\n\n";
    text += body;
    return text;
}

} // namespace nimbrell::skill
