/*
 * Works out from a shell command's text alone which paths it will write. written_paths drops
 * backslash-newline continuations and trims, then takes output-redirection targets from
 * redirect_targets. It then cuts the line into simple commands with split_commands, each into
 * words with split_words, and finds the command word with command_word_index to collect the
 * operands of dd, rm, mv, cp and similar commands. Words keep their quotes until
 * strip_matching_quotes removes one enclosing pair. A dollar sign or backquote in any target, or a
 * cd anywhere together with any relative path, makes the answer Undetermined.
 */
#include "engine/capabilities/tools/bash_workspace_gate/workspace_gate.hpp"

#include <algorithm>
#include <array>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/shell_text.hpp"

namespace nimbrell::bash_workspace_gate {

namespace {

// Line continuations removed, white space trimmed.
std::string prepare(std::string_view command) {
    std::string out;
    out.reserve(command.size());
    for (std::size_t i = 0; i < command.size(); ++i) {
        // A backslash before CR LF is dropped along with both line-break bytes: i moves past them
        // here and the loop's ++i steps over the last one. The next branch does the same for a
        // plain LF.
        if (command[i] == '\\' && command.substr(i + 1).starts_with("\r\n")) {
            i += 2;
        } else if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == '\n') {
            i += 1;
        } else {
            out.push_back(command[i]);
        }
    }
    return std::string(korvane::text::trim(out));
}

// Empty text is not a number, so only a word made wholly of digits, such as the 2 in 2>err, is
// taken as a descriptor by split_words.
bool is_digits(std::string_view word) {
    return !word.empty() && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

// Among tilde forms only "~" itself and "~/..." count; "~user/x" and "./x" are relative here.
bool is_absolute(std::string_view path) {
    return path.starts_with('/') || path == "~" || path.starts_with("~/");
}

} // namespace

// At most one pair is removed, and only when both ends hold the same quote, so "'a\"" and a lone
// "'" stay unchanged.
std::string_view strip_matching_quotes(std::string_view word) {
    if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') && word.back() == word.front()) {
        return word.substr(1, word.size() - 2);
    }
    return word;
}

// Quoting is ignored: '$x' inside single quotes still counts as dynamic.
bool is_dynamic_text(std::string_view text) {
    return text.find_first_of("$`") != std::string_view::npos;
}

// Both slash and backslash end a component: "\"C:\\bin/x\\rm\"" becomes C:\bin/x\rm, then x\rm
// after the slash, then rm.
std::string_view path_last_component(std::string_view word) {
    std::string_view const stripped = strip_matching_quotes(word);
    std::string_view const after_slash = bash::basename_of(stripped);
    std::size_t const backslash = after_slash.rfind('\\');
    return backslash == std::string_view::npos ? after_slash : after_slash.substr(backslash + 1);
}

// quote holds the open quote character, or 0 outside quotes. Inside double quotes a backslash
// copies the next byte too, so an escaped double quote does not close them; inside single quotes
// nothing escapes. Outside quotes a backslash and its next byte are kept together, so an escaped ;
// or | does not split.
std::vector<std::string> split_commands(std::string_view line) {
    std::vector<std::string> pieces;
    std::string piece;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char const c = line[i];
        if (quote != 0) {
            piece.push_back(c);
            if (c == quote) {
                quote = 0;
            } else if (quote == '"' && c == '\\' && i + 1 < line.size()) {
                piece.push_back(line[++i]);
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            piece.push_back(c);
        } else if (c == '\\') {
            piece.push_back(c);
            if (i + 1 < line.size()) piece.push_back(line[++i]);
        } else if (c == '\n' || c == ';') {
            pieces.push_back(std::move(piece));
            piece.clear();
        } else if ((c == '&' || c == '|') && i + 1 < line.size() && line[i + 1] == c) {
            pieces.push_back(std::move(piece));
            piece.clear();
            ++i;
        } else if (c == '|') {
            // ">|" is a redirection that overrides noclobber, not a pipe.
            if (i > 0 && line[i - 1] == '>') continue;
            // A single | ends the piece like ;, unless it follows > as tested just above; then it
            // is dropped, and "e >| f" stays one piece reading "e > f".
            pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    // The last piece is always pushed, even when empty, so the result is never empty and ";;"
    // yields three empty pieces.
    pieces.push_back(std::move(piece));
    return pieces;
}

// Inside quotes, bytes are copied raw along with the quotes themselves. Outside quotes, white
// space ends a word, a backslash is replaced by the byte it escapes, and < and > become words of
// their own. For 2>&1 the 2 is discarded, > is emitted and &1 becomes the next word, which
// redirect_targets skips.
std::vector<std::string> split_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    char quote = 0;
    auto end_word = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
    };
    std::size_t i = 0;
    while (i < command.size()) {
        char const c = command[i];
        if (quote != 0) {
            word.push_back(c);
            if (c == quote) {
                quote = 0;
            } else if (quote == '"' && c == '\\' && i + 1 < command.size()) {
                word.push_back(command[++i]);
            }
            ++i;
            continue;
        }
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(command, i);
        if (unit.valid && bash::is_white_space(unit.scalar)) {
            end_word();
            i += unit.length;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            word.push_back(c);
        } else if (c == '\\') {
            if (i + 1 < command.size()) {
                word.push_back(command[++i]);
            } else {
                word.push_back(c);
            }
        } else if (c == '<' || c == '>') {
            // A word of digits right before < or > is a descriptor: "2>e" yields > and e, while
            // "x2>e" keeps x2.
            if (is_digits(word)) word.clear();
            end_word();
            // Only >> is joined; << yields two separate < words.
            if (c == '>' && i + 1 < command.size() && command[i + 1] == '>') {
                words.emplace_back(">>");
                ++i;
            } else {
                words.emplace_back(1, c);
            }
        } else {
            // Ordinary characters are copied one whole decoded unit at a time, and continue
            // bypasses the shared ++i because i has already moved.
            word.append(command.substr(i, unit.length));
            i += unit.length;
            continue;
        }
        ++i;
    }
    end_word();
    return words;
}

// Words beginning with - or holding = are skipped as options and assignments, and so is any word
// whose basename, quotes stripped, is a wrapper, so /usr/bin/sudo counts. For {"sudo", "-u", "x",
// "rm"} the result is 2: -u is skipped and x is the first word that is neither. When every word is
// skipped, the result is none.
std::optional<std::size_t> command_word_index(std::vector<std::string> const& words) {
    static constexpr std::array<std::string_view, 10> wrappers = {"sudo",   "doas",   "env",  "timeout", "nice",
                                                                  "ionice", "stdbuf", "time", "command", "builtin"};
    std::size_t i = 0;
    while (i < words.size()) {
        std::string_view const word = words[i];
        if (word.starts_with('-') || word.find('=') != std::string_view::npos) {
            ++i;
            continue;
        }
        std::string_view const name = bash::basename_of(strip_matching_quotes(word));
        if (std::ranges::find(wrappers, name) == wrappers.end()) return i;
        ++i;
        // These three take a plain argument before the command, so their options are skipped and
        // then one plain word is consumed. For timeout --signal=KILL -v 5 rm, the 5 is consumed
        // and rm at index 4 is returned.
        if (name == "timeout" || name == "stdbuf" || name == "ionice") {
            while (i < words.size()) {
                std::string_view const next = words[i];
                if (next.empty()) {
                    ++i;
                    break;
                }
                if (!next.starts_with('-') && next.find('=') == std::string_view::npos) {
                    ++i; // the wrapper's own argument, such as the duration of timeout
                    break;
                }
                ++i;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> redirect_targets(std::string_view command) {
    std::vector<std::string> targets;
    for (std::string const& piece : split_commands(prepare(command))) {
        std::vector<std::string> const words = split_words(korvane::text::trim(piece));
        if (words.empty()) continue;
        std::size_t start = 0;
        if (std::optional<std::size_t> const at = command_word_index(words)) {
            std::string_view const name = path_last_component(words[*at]);
            // Inside [[ ... ]] and (( ... )) a > compares rather than redirects, so the scan
            // starts after the matching closing word. A piece without one is skipped entirely.
            if (name == "[[" || name == "((") {
                std::string_view const closing = name == "[[" ? "]]" : "))";
                auto const found =
                    std::find_if(words.begin() + static_cast<std::ptrdiff_t>(*at) + 1, words.end(),
                                 [&](std::string const& w) { return strip_matching_quotes(w) == closing; });
                if (found == words.end()) continue;
                start = static_cast<std::size_t>(found - words.begin()) + 1;
            }
        }
        // Stopping one word short of the end means a trailing > with nothing after it adds no
        // target; < is never a target.
        for (std::size_t i = start; i + 1 < words.size(); ++i) {
            if (words[i] != ">" && words[i] != ">>") continue;
            std::string_view const target = strip_matching_quotes(words[i + 1]);
            ++i;
            // One dynamic target makes the whole answer none, discarding targets already found in
            // earlier pieces.
            if (is_dynamic_text(target)) return std::nullopt;
            // An empty target, a descriptor duplicate such as &1 from 2>&1, or a standard device
            // is not counted as a file write.
            if (target.empty() || target.starts_with('&') || target == "/dev/null" || target == "/dev/stdout" ||
                target == "/dev/stderr") {
                continue;
            }
            targets.emplace_back(target);
        }
    }
    return targets;
}

WritePaths written_paths(std::string_view command) {
    std::string const text = prepare(command);
    if (text.empty()) return Nothing{};
    std::optional<std::vector<std::string>> redirects = redirect_targets(text);
    bool dynamic = !redirects.has_value();
    std::vector<std::string> list = redirects ? std::move(*redirects) : std::vector<std::string>{};
    // writes starts true when any redirect target exists or one was dynamic. Later it is set only
    // together with a list entry or with dynamic, so Paths is never built empty.
    bool writes = dynamic || !list.empty();
    bool cd_seen = false;

    for (std::string const& piece : split_commands(text)) {
        std::vector<std::string> const words = split_words(korvane::text::trim(piece));
        std::optional<std::size_t> const at = command_word_index(words);
        if (!at) continue;
        std::string_view const name = path_last_component(words[*at]);
        // A cd in any piece, before or after the writes, only sets a flag; its effect is applied
        // once all pieces have been read.
        if (name == "cd") {
            cd_seen = true;
        } else if (name == "dd") {
            // Only the first of= word counts. The loop breaks after it even when its value is
            // empty, so "dd if=in.img of=" writes nothing.
            for (std::size_t i = *at + 1; i < words.size(); ++i) {
                std::string_view const word = strip_matching_quotes(words[i]);
                if (word.size() < 3 || !word.starts_with("of=")) continue;
                std::string_view const rest = word.substr(3);
                if (is_dynamic_text(rest)) {
                    dynamic = writes = true;
                } else if (!rest.empty()) {
                    list.emplace_back(rest);
                    writes = true;
                }
                break;
            }
        } else if (name == "rm" || name == "rmdir" || name == "unlink" || name == "mv" || name == "cp" ||
                   name == "shred" || name == "truncate") {
            std::vector<std::string> operands;
            std::optional<std::string> target_dir;
            bool abandoned = false;
            // Scanning stops at the first redirection word, because redirect_targets already
            // covers it. Other options, including --, and empty words are skipped.
            for (std::size_t i = *at + 1; i < words.size(); ++i) {
                if (words[i] == "<" || words[i] == ">" || words[i] == ">>") break;
                std::string_view const word = strip_matching_quotes(words[i]);
                std::optional<std::string_view> dir;
                bool operand = false;
                // -t and --target-directory take the next word, while --target-directory=dir and
                // -tdir carry the directory inline. A -t at the end of the words ends the scan.
                if (word == "--target-directory" || word == "-t") {
                    if (i + 1 >= words.size()) break;
                    dir = strip_matching_quotes(words[++i]);
                } else if (word.starts_with("--target-directory=")) {
                    dir = word.substr(std::string_view("--target-directory=").size());
                } else if (word.size() >= 3 && word.starts_with("-t") && !word.starts_with("--")) {
                    dir = word.substr(2);
                } else if (word.starts_with('-') || word.empty()) {
                    continue;
                } else {
                    operand = true;
                }
                std::string_view const value = dir ? *dir : word;
                // A dynamic operand or directory abandons only this command: nothing from it is
                // listed, but dynamic is set for the whole line.
                if (is_dynamic_text(value)) {
                    abandoned = true;
                    break;
                }
                if (operand) {
                    operands.emplace_back(value);
                } else if (!value.empty()) {
                    target_dir = std::string(value);
                }
            }
            if (abandoned) {
                dynamic = writes = true;
                continue;
            }
            std::vector<std::string> targets;
            // cp writes only its destination: the target directory when given, else the last
            // operand, so "cp a b c" lists c. The other commands list every operand and then the
            // target directory: "mv -t dest a b" lists a, b, dest.
            if (name == "cp") {
                if (target_dir) {
                    targets.push_back(*target_dir);
                } else if (!operands.empty()) {
                    targets.push_back(operands.back());
                }
            } else {
                targets = std::move(operands);
                if (target_dir) targets.push_back(*target_dir);
            }
            for (std::string& target : targets) {
                if (target.empty()) continue;
                list.push_back(std::move(target));
                writes = true;
            }
        }
    }

    // After a cd a relative path cannot be placed, so any path that is not absolute after trimming
    // and unquoting gives Undetermined. "cd sub && rm x" is Undetermined, "cd /tmp && rm /tmp/x"
    // lists /tmp/x, and "cd sub && ls" has no list and gives Nothing.
    if (cd_seen && std::ranges::any_of(list, [](std::string const& path) {
            return !is_absolute(strip_matching_quotes(korvane::text::trim(path)));
        })) {
        return Undetermined{};
    }
    if (!writes) return Nothing{};
    if (!dynamic && !list.empty()) return Paths{std::move(list)};
    // Reaching this return means dynamic is set, since writes is only ever set alongside a list
    // entry or dynamic.
    return Undetermined{};
}

} // namespace nimbrell::bash_workspace_gate
