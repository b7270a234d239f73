/*
 * Decides whether a shell command text is destructive and returns a short reason, or none when no
 * rule fits. classify_destructive_command forwards to classify. classify strips comments, lowers
 * the text, splits it into words, then runs a fixed sequence of checks: wrappers, privilege tools,
 * find and xargs, inline interpreters and eval, pieces between shell separators, download-and-run
 * and socket patterns, removal flags, dd, fork bombs, redirects, schema resets, Windows and git
 * rules, and last a substring table. The first check that yields a reason wins, so the order of
 * checks decides which reason is reported. Most recursive calls pass a shorter piece of the text,
 * or a reduced text that differs from their input.
 */
#include "engine/capabilities/tools/bash/destructive.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/command_words.hpp"
#include "engine/capabilities/tools/bash/shell_text.hpp"
#include "engine/capabilities/tools/bash_workspace_gate/workspace_gate.hpp"

namespace nimbrell::bash {

namespace {

using korvane::text::trim;

// Programs that run another program named among their own arguments; reduce_wrappers looks past
// them to find the command they start.
constexpr std::array<std::string_view, 19> wrapper_commands = {
    "env",    "nice",    "nohup",   "timeout", "strace",  "ionice",  "taskset", "setsid",  "screen", "tmux",
    "script", "unshare", "nsenter", "chroot",  "setarch", "linux32", "linux64", "command", "builtin"};
// After a wrapper, the first word whose basename is one of these, or which starts with '/', marks
// where the wrapped command begins.
constexpr std::array<std::string_view, 13> known_commands = {
    "rm", "dd", "chmod", "chown", "chgrp", "mkfs", "format", "drop", "python", "perl", "ruby", "php", "node"};
// A word whose unquoted basename equals one of these makes classify report privilege escalation,
// wherever that word stands in the command.
constexpr std::array<std::string_view, 10> privilege_tools = {"sudo",   "doas",        "pkexec",  "run0", "dzdo",
                                                              "pfexec", "systemd-run", "runuser", "su",   "machinectl"};
// Interpreters whose "-c" or "-lc" argument is itself classified as a command.
constexpr std::array<std::string_view, 11> inline_interpreters = {"bash",   "sh",      "zsh",  "dash", "ash", "ksh",
                                                                  "python", "python3", "perl", "ruby", "node"};
// Shells that, as the first word of a pipeline stage, make the earlier stages count as text that
// shell runs.
constexpr std::array<std::string_view, 6> pipe_shells = {"sh", "bash", "zsh", "dash", "ash", "ksh"};
// Download tools; together with a pipe into a shell or a process substitution they mark a fetched
// script that is then run.
constexpr std::array<std::string_view, 5> downloaders = {"curl", "wget", "aria2c", "lynx", "wget2"};
constexpr std::array<std::string_view, 6> netcat_names = {"nc",         "ncat",           "netcat",
                                                          "nc.openbsd", "nc.traditional", "pwncat"};

// Exact, case-sensitive match, so callers pass words from the lowered text.
template <std::size_t N>
bool in(std::array<std::string_view, N> const& list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
}

// Plain substring search with no word boundaries: "x;rm" contains "rm" just as "rm -r" does.
bool destructive_contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, std::array<std::string_view, N> const& parts) {
    return std::ranges::any_of(parts, [&](std::string_view part) { return destructive_contains(text, part); });
}

// Compares basename_of each word, not the word itself, against the list.
bool some_token_basename_in(std::vector<std::string_view> const& words, auto const& list) {
    return std::ranges::any_of(words, [&](std::string_view w) { return in(list, basename_of(w)); });
}

// A shell-style NAME=value prefix word: a non-empty name of ASCII letters, digits and underscores
// that does not start with a digit. "FOO=1" passes; "=x", "1A=x" and "--opt=x" do not.
bool is_assignment(std::string_view token) {
    std::size_t const eq = token.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (token[0] >= '0' && token[0] <= '9') return false;
    return std::ranges::all_of(token.substr(0, eq), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The pieces of `text` between occurrences of `separator`.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
    // The result always holds at least one piece: empty text gives one empty piece, and "a;;b"
    // split at ";" gives "a", "" and "b".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t const at = text.find(separator, start);
        if (at == std::string_view::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// The recursive and force flags of a removal, from its option words wherever they stand: GNU rm
// and most programs take options after the operands too ("rm src -rf"). The scan ends at "--" and
// at the first shell operator, so options of a later command in a pipeline are not read.
RemovalFlags delete_flags(std::vector<std::string_view> const& words) {
    // The scan starts at index 1, which skips the command name itself.
    RemovalFlags flags;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view const word = words[i];
        // An operator word is one whose first character is |, ;, &, < or >, so both "|" and "&&"
        // end the scan.
        if (word == "--" || word.find_first_of("|;&<>") == 0) break;
        if (!word.starts_with('-')) continue;
        // Letters anywhere in an option word count, so "-rf" sets both flags, "-fr" sets both too,
        // and "-v" sets neither.
        if (word.find_first_of("rR") != std::string_view::npos) flags.recursive = true;
        if (word.find_first_of("fF") != std::string_view::npos) flags.force = true;
    }
    return flags;
}

// `path` with empty and "." components dropped and ".." applied, behind `lead`.
std::string normalize_components(std::string_view path, std::string_view lead) {
    std::vector<std::string_view> parts;
    for (std::string_view part : split_at(path, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out(lead);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

// Declared ahead because the helpers below and classify call each other recursively.
std::optional<std::string> classify(std::string_view command);

// The reason for the command that a chain of wrappers or leading assignments starts, or none. For
// "env -i nice rm -rf /" the skipped words lead to "rm -rf /", which is classified on its own.
std::optional<std::string> reduce_wrappers(std::string_view lowered, std::vector<std::string_view> const& words) {
    std::size_t first = 0;
    while (first < words.size() && is_assignment(words[first])) ++first;
    // A text made only of assignments has no command to judge.
    if (first == words.size()) return std::nullopt;
    std::string_view const head = words[first];
    if (in(wrapper_commands, basename_of(head))) {
        // Wrapper options, anything containing '=', the bare word "sudo" and further wrappers are
        // passed over when looking for the wrapped command.
        auto skippable = [](std::string_view w) {
            return w.starts_with('-') || destructive_contains(w, "=") || w == "sudo" ||
                   in(wrapper_commands, basename_of(w));
        };
        std::string reduced;
        for (std::size_t i = first + 1; i < words.size(); ++i) {
            if (skippable(words[i])) continue;
            if (in(known_commands, basename_of(words[i])) || words[i].starts_with('/')) {
                reduced = join_blank({words.begin() + static_cast<std::ptrdiff_t>(i), words.end()});
                break;
            }
        }
        // Recursion happens only when the reduced text differs from the input, which keeps
        // classify from judging the same text again without end.
        if (!reduced.empty() && reduced != lowered) {
            if (std::optional<std::string> reason = classify(reduced)) return reason;
        }
        // A wrapped program the list above does not know ("timeout 10 git clean -fdx"): judge
        // every command the wrapper chain may start, that is each suffix from a word that is no
        // option, assignment or further wrapper. Wrapper arguments such as a duration judge as
        // harmless programs. A wrapper takes few arguments of its own, so a handful of positions
        // covers every chain and keeps long texts from costing a classification per word.
        constexpr int max_wrapper_arguments = 4;
        // Counts the non-skippable positions tried, so at most four suffixes are classified.
        int candidates = 0;
        for (std::size_t i = first + 1; i < words.size() && candidates < max_wrapper_arguments; ++i) {
            if (skippable(words[i])) continue;
            ++candidates;
            std::string const suffix = join_blank({words.begin() + static_cast<std::ptrdiff_t>(i), words.end()});
            // A suffix equal to the reduced text above was already judged.
            if (suffix == reduced) continue;
            if (std::optional<std::string> reason = classify(suffix)) return reason;
        }
        return std::nullopt;
    }
    // Without a wrapper and without leading assignments the text is the command itself, and
    // classify judges it directly.
    if (first == 0) return std::nullopt;
    std::string const reduced = join_blank({words.begin() + static_cast<std::ptrdiff_t>(first), words.end()});
    // With assignments stripped, "FOO=1 rm -rf x" becomes "rm -rf x"; the equality test stops a
    // repeat when nothing was removed.
    if (reduced == lowered) return std::nullopt;
    return classify(reduced);
}

// Finds "<interpreter> -c" or "-lc" and classifies the code passed to it. Each interpreter is
// tried in list order, and the first reason found is returned with the interpreter name in front.
std::optional<std::string> inline_interpreter_reason(std::string_view lowered) {
    for (std::string_view name : inline_interpreters) {
        std::string const dash_c = std::string(name) + " -c";
        std::string const dash_lc = std::string(name) + " -lc";
        // A cheap test that skips the pattern search for interpreters absent from the text.
        if (!destructive_contains(lowered, dash_c) && !destructive_contains(lowered, dash_lc)) continue;
        // Each pattern requires a space after the flag. The first pattern in this array that
        // occurs wins, not the earliest position in the text.
        std::array<std::string, 4> const patterns = {dash_c + " ", dash_lc + " ", "/" + dash_c + " ",
                                                     "/" + dash_lc + " "};
        std::optional<std::string_view> rest;
        for (std::string const& pattern : patterns) {
            std::size_t const at = lowered.find(pattern);
            if (at != std::string_view::npos) {
                rest = lowered.substr(at + pattern.size());
                break;
            }
        }
        if (!rest) continue;
        std::string_view inner;
        // Quoted code runs to the matching quote, or to the end when that quote is not closed:
        // "bash -c 'rm -rf /'; ls" yields "rm -rf /".
        if (!rest->empty() && (rest->front() == '\'' || rest->front() == '"')) {
            std::size_t const close = rest->find(rest->front(), 1);
            inner = close == std::string_view::npos ? rest->substr(1) : rest->substr(1, close - 1);
        } else {
            // Unquoted code ends at the first ;, &, | or line feed: "sh -c rm -rf x; ls" yields
            // "rm -rf x".
            inner = rest->substr(0, std::min(rest->find_first_of(";&|\n"), rest->size()));
        }
        if (std::optional<std::string> reason = classify(inner)) {
            return "destructive in subshell (" + std::string(name) + " -c): " + *reason;
        }
    }
    return std::nullopt;
}

// For each pipeline stage led by a shell, classifies every earlier stage, which is what that shell
// reads. Splitting at "|" also splits "||", leaving an empty piece that tokens turns into no
// words.
std::optional<std::string> pipe_to_shell_reason(std::string_view lowered) {
    std::vector<std::string_view> const pieces = split_at(lowered, "|");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::vector<std::string_view> const words = tokens(pieces[i]);
        if (words.empty() || !in(pipe_shells, basename_of(words.front()))) continue;
        for (std::size_t j = 0; j < i; ++j) {
            std::string_view const earlier = trim(pieces[j]);
            if (std::optional<std::string> reason = classify(earlier)) {
                return "destructive command piped to shell: " + *reason;
            }
            // A stage that only prints text is judged by what it prints. For echo "rm -rf /" | sh,
            // the printed words are joined, passed through trim_quotes and classified.
            if ((earlier.size() >= 5 && earlier.starts_with("echo ")) ||
                (earlier.size() >= 7 && earlier.starts_with("printf "))) {
                std::vector<std::string_view> const parts = tokens(earlier);
                std::string const printed = join_blank({parts.begin() + 1, parts.end()});
                if (std::optional<std::string> reason = classify(trim_quotes(printed))) {
                    return "destructive command piped to shell (via echo/printf): " + *reason;
                }
            }
        }
    }
    return std::nullopt;
}

// Judges redirect targets taken from the comment-stripped text in its original case. When
// redirect_targets yields none, the target is reported as dynamic.
std::optional<std::string> redirect_reason(std::string_view stripped) {
    std::optional<std::vector<std::string>> const targets = bash_workspace_gate::redirect_targets(stripped);
    if (!targets) return "dynamic redirect target";
    for (std::string const& target : *targets) {
        if (target.starts_with('/')) {
            // Normalising first means "/etc/../etc/passwd" still matches "/etc/passwd".
            std::string const path = normalize_components(target, "/");
            if (path == "/etc/passwd" || path == "/etc/shadow" || path == "/etc/hosts" || path == "/etc/sudoers") {
                return "critical system file overwrite";
            }
        } else if (target == "~" || target.starts_with("~/")) {
            // The user's start-up and configuration files (~/.bashrc, ~/.ssh/...) run or decide
            // on every later login and tool start.
            std::string const path = normalize_components(std::string_view(target).substr(1), "");
            if (path.starts_with('.')) return "overwrite of a configuration file in the home folder";
        }
    }
    return std::nullopt;
}

// A database schema reset, spelled as two adjacent words ("migrate reset", "db fresh") or as one
// word joined by a colon ("db:reset", "migrate:fresh"). Quotes are trimmed first with
// trim_quotes_2, so a quoted "db:reset" still counts.
std::optional<std::string> schema_reset_reason(std::vector<std::string_view> const& words) {
    constexpr std::array<std::string_view, 3> verbs = {"fresh", "refresh", "reset"};
    constexpr std::array<std::string_view, 5> subjects = {"--", "migrate", "migration", "db", "database"};
    std::vector<std::string_view> trimmed;
    for (std::string_view w : words) trimmed.push_back(trim_quotes_2(w));
    for (std::size_t i = 0; i + 1 < trimmed.size(); ++i) {
        if (in(subjects, trimmed[i]) && in(verbs, trimmed[i + 1])) return "schema reset (drops all tables)";
    }
    for (std::string_view w : trimmed) {
        std::size_t const colon = w.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view const before = w.substr(0, colon);
        if ((before == "db" || before == "migrate" || before == "database" || before == "migration") &&
            in(verbs, w.substr(colon + 1))) {
            return "schema reset (drops all tables)";
        }
    }
    return std::nullopt;
}

// A fixed lowercase substring and the reason reported when the lowered command contains it.
struct SubstringRule {
    std::string_view part;
    std::string_view reason;
};

// Checked near the end of classify. Within the array, the first matching entry supplies the
// reason.
constexpr std::array<SubstringRule, 7> windows_rules = {{
    {"runas ", "privilege elevation (runas)"},
    {"takeown ", "ownership change (takeown)"},
    {"icacls ", "ACL change (icacls)"},
    {"diskpart", "disk partition operation (diskpart)"},
    {"rmdir /s", "recursive directory removal (rmdir /s)"},
    {"rd /s", "recursive directory removal (rd /s)"},
    {"del /s", "recursive delete (del /s)"},
}};

// The final fallback. The parts are lowercase because they are matched against the lowered text,
// so "chmod -r " also catches "chmod -R ". The first matching entry in array order wins.
constexpr std::array<SubstringRule, 19> last_rules = {{
    {"rmdir ", "directory removal"},
    {"drop table", "SQL DROP TABLE"},
    {"drop database", "SQL DROP DATABASE"},
    {"format ", "disk format"},
    {"mkfs", "filesystem creation"},
    {"chmod 777", "world-writable permission"},
    {"chmod -r ", "recursive permission change"},
    {"chown ", "file ownership change"},
    {"chgrp ", "file group change"},
    {"kill -9", "force kill"},
    {"killall ", "kill all matching processes"},
    {"git push --force", "force push"},
    {"git push -f", "force push"},
    {"--no-verify", "bypassing git hooks"},
    {"git filter-branch", "git history rewrite"},
    {"git filter-repo", "git history rewrite"},
    {"git rebase -i", "interactive rebase"},
    {"git rebase --interactive", "interactive rebase"},
    {"git branch --delete --force", "force delete branch"},
}};

// The reason of the first rule, in array order, whose part occurs in the text.
template <std::size_t N>
std::optional<std::string> first_substring_rule(std::string_view lowered, std::array<SubstringRule, N> const& rules) {
    for (SubstringRule const& rule : rules) {
        if (destructive_contains(lowered, rule.part)) return std::string(rule.reason);
    }
    return std::nullopt;
}

std::optional<std::string> classify(std::string_view command) {
    // Comments are stripped before lowering, so a '#' inside quotes survives and only real
    // comments are dropped.
    std::string const stripped = strip_comments(command);
    std::string const lowered = unicode_lower(stripped);
    std::string_view const l = lowered;
    std::vector<std::string_view> const words = tokens(l);

    // Wrappers go first, so a wrapped program is judged as if it stood alone.
    if (std::optional<std::string> reason = reduce_wrappers(l, words)) return reason;

    // Quotes and backslashes do not hide a program from the shell ('sudo', s\udo).
    for (std::string_view tool : privilege_tools) {
        // Quotes are removed before taking the basename, so "'sudo'" and "/usr/bin/sudo" both
        // match "sudo".
        if (std::ranges::any_of(words, [&](std::string_view w) { return basename_of(without_quotes(w)) == tool; })) {
            return "privilege escalation via " + std::string(tool);
        }
    }

    std::string const name = command_name(l);
    if (name == "find") {
        // For find, "-delete" anywhere in the text is enough.
        if (destructive_contains(l, "-delete")) return "find -delete";
        std::size_t const exec = l.find("-exec");
        if (exec != std::string_view::npos) {
            // The search restarts 5 characters on, past the "-exec" itself, so only the first
            // -exec clause is tested for "rm".
            std::size_t const next = l.find("-exec", exec + 5);
            std::string_view const part = l.substr(exec, next == std::string_view::npos ? l.npos : next - exec);
            if (destructive_contains(part, "rm")) return "find -exec rm";
        }
    }
    // "xargs" may stand anywhere in the text; for parallel only the command name counts. Either
    // one, together with an rm or git discard substring, is reported.
    if ((destructive_contains(l, "xargs") || name == "parallel") &&
        (destructive_contains(l, "rm") || destructive_contains(l, "git checkout") ||
         destructive_contains(l, "git restore"))) {
        return "destructive command via xargs/parallel";
    }
    if (std::optional<std::string> reason = inline_interpreter_reason(l)) return reason;
    // Only a leading "eval " is unwrapped; the rest is trimmed and classified, with the reason
    // prefixed.
    if (l.size() >= 5 && l.starts_with("eval ")) {
        if (std::optional<std::string> reason = classify(trim(l.substr(5)))) return "destructive via eval: " + *reason;
    }
    // Each separator is tried in turn, and every non-empty piece of more than one word is
    // classified on its own. A piece lacks that separator and is shorter than the text, so the
    // recursion ends.
    for (std::string_view separator : {";", "&&", "||", "|"}) {
        if (!destructive_contains(l, separator)) continue;
        for (std::string_view piece : split_at(l, separator)) {
            std::string_view const part = trim(piece);
            if (part.empty() || tokens(part).size() == 1) continue;
            if (std::optional<std::string> reason = classify(part)) return reason;
        }
    }
    bool const has_downloader = some_token_basename_in(words, downloaders);
    // Needs a downloader word and a pipe with one space before the shell, as in "curl -s x | sh".
    if (has_downloader && std::ranges::any_of(pipe_shells, [&](std::string_view shell) {
            return destructive_contains(l, "| " + std::string(shell));
        })) {
        return "remote script piped into shell";
    }
    if (destructive_contains(l, "|")) {
        if (std::optional<std::string> reason = pipe_to_shell_reason(l)) return reason;
    }
    // Writing to or reading from these bash pseudo-paths opens a network connection.
    if (destructive_contains(l, "/dev/tcp/") || destructive_contains(l, "/dev/udp/"))
        return "reverse shell / raw socket redirect (/dev/tcp|udp)";
    constexpr std::array<std::string_view, 6> process_substitutions = {"sh <(",   "bash <(", "zsh <(",
                                                                       "dash <(", "ash <(",  "ksh <("};
    // Both tests here are substring tests, matching for example "bash <(curl -s x)".
    if (contains_any(l, downloaders) && contains_any(l, process_substitutions)) {
        return "remote script via process substitution";
    }
    constexpr std::array<std::string_view, 6> netcat_flags = {" -e", " -c ", "--exec", "--sh-exec", " -l", "--listen"};
    // A netcat word together with an exec or listen flag anywhere in the text.
    if (some_token_basename_in(words, netcat_names) && contains_any(l, netcat_flags)) {
        return "netcat reverse shell / listener";
    }
    constexpr std::array<std::string_view, 7> socat_parts = {"exec:",      "system:",     "tcp-listen", "tcp-connect",
                                                             "udp-listen", "udp-connect", ",pty"};
    if (std::ranges::any_of(words, [](std::string_view w) { return basename_of(w) == "socat"; }) &&
        contains_any(l, socat_parts)) {
        return "socat reverse shell / tunnel";
    }
    constexpr std::array<std::string_view, 5> socket_parts = {"import socket", "socket.socket", "tcpsocket",
                                                              "fsockopen", "io.popen"};
    constexpr std::array<std::string_view, 5> spawn_parts = {"/bin/sh", "/bin/bash", "subprocess", "exec", "spawn"};
    // Needs both a socket-opening fragment and a process-spawning fragment, in any order.
    if (contains_any(l, socket_parts) && contains_any(l, spawn_parts)) return "script-based reverse shell";

    RemovalFlags const flags = delete_flags(words);
    bool const build_only = targets_only_build_folders(l);
    // A first word holding $ or a backquote is a command chosen at run time. With a recursive flag
    // it is reported unless targets_only_build_folders holds.
    if (!words.empty() && words.front().find_first_of("$`") != std::string_view::npos && flags.recursive &&
        !build_only) {
        return flags.force ? "dynamic command with recursive force delete flags"
                           : "dynamic command with recursive delete flags";
    }
    // Removal by rm needs only the recursive flag; force changes only the wording of the reason.
    if (name == "rm" && flags.recursive && !build_only) {
        return flags.force ? "recursive force delete" : "recursive delete";
    }
    // Either direction counts: reading from or writing to a device other than null, stdout or
    // stderr.
    if (is_raw_device_dd(name, l, "if=") || is_raw_device_dd(name, l, "of=")) return "raw disk write (dd)";
    if (destructive_contains(l, ":(){") || destructive_contains(l, ": (){") || destructive_contains(l, "(){ :|:&"))
        return "fork bomb";
    // Uses the stripped text in its original case, not the lowered one.
    if (std::optional<std::string> reason = redirect_reason(stripped)) return reason;
    if (destructive_contains(l, "mkfifo ") || destructive_contains(l, "mknod "))
        return "named pipe / device node creation";
    if (std::optional<std::string> reason = schema_reset_reason(words)) return reason;
    if (destructive_contains(l, "powershell") || destructive_contains(l, "pwsh")) {
        constexpr std::array<std::string_view, 5> downloads = {"invoke-webrequest", "downloadstring", "downloadfile",
                                                               "net.webclient", "iwr "};
        if (contains_any(l, downloads) &&
            (destructive_contains(l, "iex") || destructive_contains(l, "invoke-expression"))) {
            return "PowerShell download-and-execute";
        }
        if (destructive_contains(l, "net.sockets.tcpclient")) return "PowerShell TCPClient reverse shell";
    }
    if (destructive_contains(l, "netsh ") && destructive_contains(l, "portproxy")) return "netsh port forwarding";
    if (std::optional<std::string> reason = first_substring_rule(l, windows_rules)) return reason;
    // Matched on the unlowered text, because lowering would turn "-D" into "-d".
    if (destructive_contains(stripped, "git branch -D")) return "force delete branch (git branch -D)";
    if (std::optional<std::string> reason = git_discard_reason(l)) return reason;
    // Nothing earlier matched, so the generic substring table decides.
    return first_substring_rule(l, last_rules);
}

// Whether a checkout argument looks like a file path rather than a branch: dot-prefixed or
// trailing-slash arguments, known file names, or a known extension after the last dot. "src/" and
// "app.py" count, while "main" and "v1.2" do not.
bool names_a_path(std::string_view arg) {
    constexpr std::array<std::string_view, 16> file_names = {
        "makefile",    "gnumakefile", "dockerfile", "containerfile", "gemfile",   "rakefile", "procfile", "jenkinsfile",
        "vagrantfile", "brewfile",    "license",    "readme",        "changelog", "notice",   "authors",  "copying"};
    constexpr std::array<std::string_view, 69> extensions = {
        "rs",  "ts",    "tsx",     "js",         "jsx", "mjs",   "cjs",  "py",     "go",   "java", "kt",    "kts",
        "c",   "cc",    "cpp",     "cxx",        "h",   "hh",    "hpp",  "rb",     "php",  "cs",   "swift", "scala",
        "clj", "ex",    "exs",     "erl",        "hs",  "ml",    "dart", "zig",    "nim",  "toml", "json",  "yaml",
        "yml", "xml",   "html",    "htm",        "css", "scss",  "sass", "less",   "md",   "mdx",  "txt",   "lock",
        "sql", "proto", "graphql", "gradle",     "sh",  "bash",  "zsh",  "fish",   "ps1",  "bat",  "cmd",   "ini",
        "cfg", "conf",  "env",     "properties", "tf",  "cmake", "vue",  "svelte", "astro"};
    if (arg == ".." || arg == "./" || arg.starts_with("./") || arg.starts_with("../") || arg.starts_with('.') ||
        arg.ends_with('/')) {
        return true;
    }
    if (in(file_names, arg)) return true;
    std::size_t const dot = arg.rfind('.');
    return dot != std::string_view::npos && in(extensions, arg.substr(dot + 1));
}

} // namespace

// Public entry point; all of the work happens in classify.
std::optional<std::string> classify_destructive_command(std::string_view command) {
    return classify(command);
}

// Drops shell comments: a '#' at the start of a word and outside quotes, through to the end of its
// line. Single and double quotes are tracked, so "echo '#x'" and "echo a#b" keep their '#', while
// "ls # rm -rf /" becomes "ls ".
std::string strip_comments(std::string_view command) {
    std::string out;
    out.reserve(command.size());
    char quote = 0;
    bool word_start = true;
    std::size_t i = 0;
    while (i < command.size()) {
        char const c = command[i];
        if (quote != 0) {
            out.push_back(c);
            if (c == quote) {
                quote = 0;
                // After a closing quote the word continues, so the '#' in "''#x" is kept.
                word_start = false;
            } else if (quote == '"' && c == '\\' && i + 1 < command.size()) {
                out.push_back(command[++i]);
            }
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out.push_back(c);
            word_start = false;
            ++i;
        } else if (c == '\\') {
            out.push_back(c);
            if (i + 1 < command.size()) {
                // Outside quotes the escaped character is copied as a whole UTF-8 unit, so an
                // escaped '#' or quote is never read as syntax.
                korvane::text::Utf8Unit const next = korvane::text::decode_unit(command, i + 1);
                out.append(command.substr(i + 1, next.length));
                i += next.length;
            }
            word_start = false;
            ++i;
        } else if (c == '#' && word_start) {
            std::size_t const end = command.find('\n', i);
            if (end == std::string_view::npos) break;
            i = end; // the line feed is copied next and keeps the word start
        } else {
            korvane::text::Utf8Unit const unit = korvane::text::decode_unit(command, i);
            out.append(command.substr(i, unit.length));
            // A new word starts after white space and after ;, &, | or (, so "a;#x" treats "#x" as
            // a comment.
            word_start = (unit.valid && is_white_space(unit.scalar)) || c == ';' || c == '&' || c == '|' || c == '(';
            i += unit.length;
        }
    }
    return out;
}

// Returns a reason for git subcommands that discard uncommitted work. Leading "{", "then", "else"
// and "do" are skipped, so commands inside compound bodies are still judged.
std::optional<std::string> git_discard_reason(std::string_view lowered) {
    std::vector<std::string_view> const words = tokens(lowered);
    std::size_t i = 0;
    while (i < words.size() && (words[i] == "{" || words[i] == "then" || words[i] == "else" || words[i] == "do")) ++i;
    if (i == words.size() || basename_of(words[i]) != "git") return std::nullopt;
    ++i;
    std::optional<std::string_view> sub;
    while (i < words.size()) {
        std::string_view const w = words[i++];
        if (!w.starts_with('-')) {
            sub = w;
            break;
        }
        // A global option written as "--opt=value" carries its value inside the word.
        if (destructive_contains(w, "=")) continue;
        // These global options take their value as the next word, which is skipped so that "git -c
        // a=b reset --hard" still finds "reset".
        if (w == "-c" || w == "--git-dir" || w == "--work-tree" || w == "--namespace" || w == "--exec-path") ++i;
    }
    if (!sub) return std::nullopt;
    std::vector<std::string_view> const args(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())),
                                             words.end());
    auto has = [&](std::string_view a) { return std::ranges::find(args, a) != args.end(); };
    if (*sub == "reset") {
        if (has("--hard") || has("--merge") || has("--keep")) {
            return "git reset --hard/--merge/--keep (discards uncommitted changes)";
        }
    } else if (*sub == "clean") {
        if (has("--force") || std::ranges::any_of(args, [](std::string_view a) {
                // Any short option cluster holding 'f' counts, such as "-fdx" or "-xf".
                return a.starts_with('-') && !a.starts_with("--") && destructive_contains(a, "f");
            })) {
            return "git clean -f (deletes untracked files)";
        }
    } else if (*sub == "restore") {
        // git restore counts unless it is limited to the index by "--staged" or "-s", and an
        // explicit worktree option counts even together with those.
        if (args.empty() || has("--worktree") || has("-w") || (!has("--staged") && !has("-s"))) {
            return "git restore (discards uncommitted working-tree changes)";
        }
    } else if (*sub == "checkout" || *sub == "switch") {
        // A bare "git checkout" or "git switch" with no arguments changes no files.
        if (args.empty()) return std::nullopt;
        constexpr std::array<std::string_view, 7> overwriting = {
            ".", "*", "--", "..", "-f", "--force", "--discard-changes"};
        // "git checkout main" passes because "main" matches neither list, while "git checkout
        // src/app.py" matches through names_a_path.
        bool const overwrites = std::ranges::any_of(args, [&](std::string_view a) { return in(overwriting, a); }) ||
                                std::ranges::any_of(args, [](std::string_view a) {
                                    std::string_view const t = trim_quotes(a);
                                    return !t.empty() && !t.starts_with('-') && names_a_path(t);
                                });
        if (overwrites) return "git checkout/switch that overwrites uncommitted file changes";
    }
    return std::nullopt;
}

// True only for dd when some argument after the first word, with quotes removed, names a device
// under /dev/ behind `prefix`, other than null, stdout or stderr. For example, "of=/dev/sda"
// counts.
bool is_raw_device_dd(std::string_view name, std::string_view lowered, std::string_view prefix) {
    if (name != "dd") return false;
    std::vector<std::string_view> const words = tokens(lowered);
    std::string const device = std::string(prefix) + "/dev/";
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string const word = without_quotes(words[i]);
        if (!word.starts_with(device)) continue;
        std::string_view const rest = std::string_view(word).substr(device.size());
        if (rest != "null" && rest != "stdout" && rest != "stderr") return true;
    }
    return false;
}

} // namespace nimbrell::bash
