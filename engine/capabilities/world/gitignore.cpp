/*
 * Implements gitignore-style matching and the lookup of ignore files. IgnoreRules::parse turns the
 * text of one ignore file into patterns, each classified as literal, suffix, prefix or glob, so
 * that match needs the recursive glob matcher dowild only for patterns that call for it.
 * IgnoreStack holds one Level per folder entered during a walk and must be pushed and popped in
 * step with it. Its match consults .ignore rules first, then .gitignore rules up to the nearest
 * level that has a git repository, then that level's exclude file, then the shared global rules.
 * The remaining free functions read just enough git configuration and .git layout to locate the
 * global excludes file and a repository's info/exclude.
 */
#include "engine/capabilities/world/gitignore.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace nimbrell::world {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// A pattern containing none of these bytes is compared as plain text.
bool is_glob_special(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

// Outcomes of matching a pattern tail against a text tail. The two abort outcomes tell the
// callers up the recursion that no other split of the text can succeed either, which keeps
// patterns with several stars from taking exponential time (the scheme of git's wildmatch).
enum class Wild : std::uint8_t { Match, NoMatch, AbortAll, AbortToStarStar };

// known tells a recognised class name apart from a byte that is merely outside the class. Only
// ASCII bytes belong to any class, so bytes of 0x80 and above are in none.
bool in_posix_class(std::string_view name, unsigned char c, bool& known) {
    known = true;
    if (name == "alnum") return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (name == "alpha") return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7F;
    if (name == "digit") return c >= '0' && c <= '9';
    if (name == "graph") return c > 0x20 && c < 0x7F;
    if (name == "lower") return c >= 'a' && c <= 'z';
    if (name == "print") return c >= 0x20 && c < 0x7F;
    if (name == "punct")
        return c > 0x20 && c < 0x7F && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "upper") return c >= 'A' && c <= 'Z';
    if (name == "xdigit") return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

Wild match_class(std::string_view pat, std::size_t& p, unsigned char tc);

// p and t index the pattern and the text. The result is Match only when both are used up together,
// and recursion happens only at stars, which try several splits of the text.
Wild dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
    std::size_t const pattern_start = p;
    for (; p < pat.size(); ++p, ++t) {
        auto const pc = static_cast<unsigned char>(pat[p]);
        // The text is used up while pattern bytes other than a star remain, and any later split
        // would leave even less text, so every caller can stop.
        if (t >= text.size() && pc != '*') return Wild::AbortAll;
        auto tc = t < text.size() ? static_cast<unsigned char>(text[t]) : static_cast<unsigned char>(0);
        switch (pc) {
            case '\\':
                ++p;
                // A trailing backslash escapes nothing and so matches nothing.
                if (p >= pat.size() || tc != static_cast<unsigned char>(pat[p])) return Wild::NoMatch;
                continue;
            case '?':
                // A "?" never crosses a folder boundary.
                if (tc == '/') return Wild::NoMatch;
                continue;
            case '[': {
                Wild const r = match_class(pat, p, tc);
                if (r != Wild::Match) return r;
                continue;
            }
            case '*': {
                bool match_slash = false;
                std::size_t q = p + 1;
                if (q < pat.size() && pat[q] == '*') {
                    while (q < pat.size() && pat[q] == '*') ++q;
                    bool const starts_component = p == pattern_start || pat[p - 1] == '/';
                    bool const ends_component =
                        q == pat.size() || pat[q] == '/' || (pat[q] == '\\' && q + 1 < pat.size() && pat[q + 1] == '/');
                    if (starts_component && ends_component) {
                        // "**/" may stand for no folder at all.
                        if (q < pat.size() && pat[q] == '/' && dowild(pat, q + 1, text, t) == Wild::Match)
                            return Wild::Match;
                        match_slash = true;
                    }
                }
                if (q == pat.size()) {
                    // A trailing single "*" takes the rest of the text only if no "/" is left in
                    // it, while a trailing "**" takes everything.
                    if (!match_slash && text.find('/', t) != npos) return Wild::NoMatch;
                    return Wild::Match;
                }
                if (!match_slash && pat[q] == '/') {
                    // One "*" before a "/" takes exactly the rest of this component.
                    std::size_t const slash = text.find('/', t);
                    if (slash == npos) return Wild::NoMatch;
                    p = q;
                    t = slash;
                    continue;
                }
                // Each position from t onward is tried as the place where the star's text ends.
                while (t < text.size()) {
                    tc = static_cast<unsigned char>(text[t]);
                    if (!is_glob_special(pat[q])) {
                        // The text before the next literal byte belongs to the star.
                        auto const want = static_cast<unsigned char>(pat[q]);
                        // The scan stops at a "/" unless the star is "**", so a single star cannot
                        // take text from the next component.
                        while (t < text.size() && (match_slash || text[t] != '/')) {
                            if (static_cast<unsigned char>(text[t]) == want) break;
                            ++t;
                        }
                        if (t >= text.size() || static_cast<unsigned char>(text[t]) != want) return Wild::NoMatch;
                        tc = want;
                    }
                    Wild const r = dowild(pat, q, text, t);
                    if (r != Wild::NoMatch) {
                        // A "**" can cross slashes, so it keeps trying later splits after an
                        // AbortToStarStar that a single star would pass upward.
                        if (!match_slash || r != Wild::AbortToStarStar) return r;
                    } else if (!match_slash && tc == '/') {
                        // A single star has reached a "/" it cannot cross, so no later split can
                        // succeed for any caller up to the nearest "**".
                        return Wild::AbortToStarStar;
                    }
                    ++t;
                }
                return Wild::AbortAll;
            }
            default:
                if (tc != pc) return Wild::NoMatch;
                continue;
        }
    }
    // The pattern is used up, so it matches only if the text is used up too.
    return t < text.size() ? Wild::NoMatch : Wild::Match;
}

// Matches the bracket expression starting at pat[p] == '[' against one text byte; on a match p
// is left on the closing ']'. A bracket expression never matches "/".
Wild match_class(std::string_view pat, std::size_t& p, unsigned char tc) {
    ++p;
    if (p >= pat.size()) return Wild::AbortAll;
    bool negated = false;
    // Both "!" and "^" negate the expression.
    if (pat[p] == '!' || pat[p] == '^') {
        negated = true;
        ++p;
    }
    bool matched = false;
    unsigned char prev = 0;
    // The first member may be "]" itself, so the test for the end comes after each member.
    do {
        if (p >= pat.size()) return Wild::AbortAll;
        auto pc = static_cast<unsigned char>(pat[p]);
        if (pc == '\\') {
            ++p;
            if (p >= pat.size()) return Wild::AbortAll;
            pc = static_cast<unsigned char>(pat[p]);
            if (tc == pc) matched = true;
        } else if (pc == '-' && prev != 0 && p + 1 < pat.size() && pat[p + 1] != ']') {
            ++p;
            pc = static_cast<unsigned char>(pat[p]);
            if (pc == '\\') {
                ++p;
                if (p >= pat.size()) return Wild::AbortAll;
                pc = static_cast<unsigned char>(pat[p]);
            }
            // For "[a-c]" against "b", prev is "a" and pc is "c", and "a" <= "b" <= "c" matches.
            if (tc <= pc && tc >= prev) matched = true;
            pc = 0; // a range cannot start another range
        } else if (pc == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
            std::size_t const name_start = p + 2;
            std::size_t const close = pat.find(']', name_start);
            if (close == npos) return Wild::AbortAll;
            if (close == name_start || pat[close - 1] != ':') {
                // Not "[:name:]": the "[" is an ordinary member.
                if (tc == '[') matched = true;
            } else {
                bool known = false;
                if (in_posix_class(pat.substr(name_start, close - 1 - name_start), tc, known)) matched = true;
                // An unknown class name makes the whole pattern unmatchable; parse drops such
                // lines first through pattern_problem.
                if (!known) return Wild::AbortAll;
                p = close;
                pc = 0;
            }
        } else if (tc == pc) {
            matched = true;
        }
        prev = pc;
        ++p;
    } while (p < pat.size() ? pat[p] != ']' : false);
    if (p >= pat.size()) return Wild::AbortAll;
    // Negation cannot make a bracket expression match "/".
    if (matched == negated || tc == '/') return Wild::NoMatch;
    return Wild::Match;
}

// Why a pattern can never match, or empty when it can: the same scan as the matcher, without a
// text, so that broken lines are reported instead of silently doing nothing.
std::string_view pattern_problem(std::string_view pat) {
    // Reports a trailing backslash and bracket expressions that are unclosed or name an unknown
    // class, walking brackets the same way match_class does.
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if (pat[i] == '\\') {
            if (i + 1 >= pat.size()) return "dangling '\\'";
            ++i;
            continue;
        }
        if (pat[i] != '[') continue;
        std::size_t p = i + 1;
        if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) ++p;
        char prev = 0;
        do {
            if (p >= pat.size()) return "unclosed character class; missing ']'";
            char pc = pat[p];
            if (pc == '\\') {
                if (++p >= pat.size()) return "unclosed character class; missing ']'";
                pc = pat[p];
            } else if (pc == '-' && prev != 0 && p + 1 < pat.size() && pat[p + 1] != ']') {
                ++p;
                if (pat[p] == '\\' && ++p >= pat.size()) return "unclosed character class; missing ']'";
                pc = 0;
            } else if (pc == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
                std::size_t const close = pat.find(']', p + 2);
                if (close == npos) return "unclosed character class; missing ']'";
                if (close != p + 2 && pat[close - 1] == ':') {
                    bool known = false;
                    (void)in_posix_class(pat.substr(p + 2, close - 1 - (p + 2)), 'a', known);
                    if (!known) return "unknown character class name";
                    p = close;
                    pc = 0;
                }
            }
            prev = pc;
            ++p;
        } while (p < pat.size() ? pat[p] != ']' : false);
        if (p >= pat.size()) return "unclosed character class; missing ']'";
        // Scanning resumes after the closing "]", so bytes inside the brackets are not read as new
        // expressions.
        i = p;
    }
    return {};
}

// git's trailing-space rule: spaces at the end go, unless escaped; "\ " keeps one space.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = line.size();
    std::size_t last_space = npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (last_space == npos) last_space = i;
        } else if (line[i] == '\\') {
            ++i;
            // A line ending in a lone backslash is kept whole; pattern_problem then reports it.
            if (i >= line.size()) return line;
            last_space = npos;
        } else {
            last_space = npos;
        }
    }
    if (last_space != npos) keep = last_space;
    return line.substr(0, keep);
}

// Fails when the file cannot be opened or a read error occurs; reaching the end of the file is not
// an error.
bool read_whole_file(std::filesystem::path const& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Keeps the text up to the first newline, dropping a CR before it, so the result is the same for
// LF and CRLF files.
std::string gitignore_first_line(std::string const& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace

// How one pattern is tested: most patterns in real ignore files are plain names or "*.ext",
// which need no glob matching at all.
struct IgnoreRules::Pattern {
    enum class Kind : std::uint8_t { Literal, Suffix, Prefix, Glob };
    std::string text; // the glob, or the literal part for the other kinds
    Kind kind = Kind::Glob;
    bool negated = false;    // "!pattern"
    bool dir_only = false;   // "pattern/"
    bool whole_path = false; // has a "/": matched against the whole relative path
};

IgnoreRules::IgnoreRules() = default;
IgnoreRules::~IgnoreRules() = default;
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;

IgnoreRules IgnoreRules::parse(std::string_view text, std::vector<std::string>* problems) {
    IgnoreRules rules;
    // A UTF-8 byte-order mark at the start of the file is dropped.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        std::size_t const newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == npos ? text.size() : newline + 1);
        // The CR is removed only when a newline followed it, so a final line without a newline
        // keeps a CR.
        if (newline != npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only a "#" in the first column starts a comment; "\#" stays a pattern for a literal "#".
        if (line.empty() || line[0] == '#') continue;
        line = trim_trailing_spaces(line);
        if (line.empty()) continue;
        std::string_view const original = line;

        Pattern pattern;
        // "!" is removed before the trailing "/", so "!build/" is a negated pattern that applies
        // to folders only.
        if (line[0] == '!') {
            pattern.negated = true;
            line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '/') {
            pattern.dir_only = true;
            line.remove_suffix(1);
        }
        if (line.find('/') != npos) {
            pattern.whole_path = true;
            if (line[0] == '/') line.remove_prefix(1);
        }
        // Lines such as "/" or "!" leave nothing to match and are skipped.
        if (line.empty()) continue;
        if (std::string_view const problem = pattern_problem(line); !problem.empty()) {
            if (problems != nullptr) {
                problems->push_back("line " + std::to_string(line_number) + ": " + std::string(problem) + ": " +
                                    std::string(original));
            }
            continue;
        }

        auto is_plain = [](std::string_view s) {
            for (char c : s) {
                if (is_glob_special(c)) return false;
            }
            return true;
        };
        if (is_plain(line)) {
            pattern.kind = Pattern::Kind::Literal;
            pattern.text = std::string(line);
        } else if (!pattern.whole_path && line.size() > 1 && line[0] == '*' && is_plain(line.substr(1))) {
            pattern.kind = Pattern::Kind::Suffix;
            pattern.text = std::string(line.substr(1));
        } else if (!pattern.whole_path && line.size() > 1 && line.back() == '*' && line[line.size() - 2] != '*' &&
                   is_plain(line.substr(0, line.size() - 1))) {
            pattern.kind = Pattern::Kind::Prefix;
            pattern.text = std::string(line.substr(0, line.size() - 1));
        } else {
            pattern.kind = Pattern::Kind::Glob;
            pattern.text = std::string(line);
        }
        rules.patterns_.push_back(std::move(pattern));
    }
    return rules;
}

// name is the part after the last "/". Patterns are tried from the last to the first, so a later
// line overrides an earlier one, and the first pattern that matches decides.
IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
    std::size_t const slash = path.rfind('/');
    std::string_view const name = slash == npos ? path : path.substr(slash + 1);
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        Pattern const& pattern = *it;
        // A folder-only pattern is skipped for files.
        if (pattern.dir_only && !is_dir) continue;
        std::string_view const subject = pattern.whole_path ? path : name;
        bool matched = false;
        switch (pattern.kind) {
            case Pattern::Kind::Literal:
                matched = subject == pattern.text;
                break;
            case Pattern::Kind::Suffix:
                matched = subject.ends_with(pattern.text);
                break;
            case Pattern::Kind::Prefix:
                matched = subject.starts_with(pattern.text);
                break;
            case Pattern::Kind::Glob:
                matched = dowild(pattern.text, 0, subject, 0) == Wild::Match;
                break;
        }
        if (matched) return pattern.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

bool IgnoreRules::empty() const {
    return patterns_.empty();
}

bool wildmatch(std::string_view pattern, std::string_view text) {
    return dowild(pattern, 0, text, 0) == Wild::Match;
}

GitEnvironment GitEnvironment::from_process() {
    GitEnvironment env;
    // Unset and empty variables are both treated as absent.
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        env.home = std::filesystem::path(home);
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
        env.xdg_config_home = std::filesystem::path(xdg);
    return env;
}

// Every core.excludesfile assignment replaces the one before it, so the last one in the text is
// returned.
std::optional<std::string> parse_core_excludes_file(std::string_view text) {
    // A small reader of git's configuration syntax, enough for one key: sections
    // ("[core]", names case-insensitive, "[core \"sub\"]" being another section), "key = value"
    // lines, "#" and ";" comments, quoted values with escapes and backslash continuations.
    std::optional<std::string> found;
    bool in_core = false;
    std::size_t i = 0;
    auto at_end = [&] { return i >= text.size(); };
    auto skip_blanks = [&] {
        while (!at_end() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    };
    auto skip_line = [&] {
        while (!at_end() && text[i] != '\n') ++i;
    };
    // Lowercases ASCII letters only, which is enough for matching section and key names.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    while (!at_end()) {
        skip_blanks();
        if (at_end()) break;
        char const c = text[i];
        if (c == '\n') {
            ++i;
            continue;
        }
        if (c == '#' || c == ';') {
            skip_line();
            continue;
        }
        if (c == '[') {
            ++i;
            std::string name;
            // The name stops at a blank or quote, so a subsection is not part of it.
            while (!at_end() && text[i] != ']' && text[i] != '\n' && text[i] != ' ' && text[i] != '\t' &&
                   text[i] != '"')
                name += lower(text[i++]);
            skip_blanks();
            bool const has_subsection = !at_end() && text[i] == '"';
            while (!at_end() && text[i] != ']' && text[i] != '\n') ++i;
            // A header without "]" leaves no section open, so keys after it do not count as core
            // keys.
            if (at_end() || text[i] != ']') {
                in_core = false;
                continue;
            }
            ++i;
            // "[Core]" opens core, but "[core \"x\"]" does not.
            in_core = name == "core" && !has_subsection;
            continue; // a key may follow on the same line
        }
        std::string key;
        // Keys are lowercased, so "excludesFile" matches too.
        while (!at_end() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-'))
            key += lower(text[i++]);
        if (key.empty()) {
            skip_line();
            continue;
        }
        skip_blanks();
        if (at_end() || text[i] != '=') {
            skip_line(); // a key without a value is a boolean; not the one we want
            continue;
        }
        ++i;
        skip_blanks();
        std::string value;
        // For a raw value of "a b" followed by two spaces, kept stays at 3 and the value becomes
        // "a b".
        std::size_t kept = 0; // length of value without trailing unquoted blanks
        bool quoted = false;
        while (!at_end()) {
            char const v = text[i];
            if (v == '\n') break; // an open quote does not reach past the line either
            if (!quoted && (v == '#' || v == ';')) break;
            ++i;
            // Quotes are not kept; setting kept at each quote preserves blanks inside quotes, so
            // "\"a \"" gives "a ".
            if (v == '"') {
                quoted = !quoted;
                kept = value.size();
                continue;
            }
            if (v == '\\') {
                if (at_end()) break;
                char const e = text[i++];
                // A backslash before a newline joins the next line to the value.
                if (e == '\n') continue; // continuation
                if (e == '\r' && !at_end() && text[i] == '\n') {
                    ++i;
                    continue;
                }
                // "\n", "\t" and "\b" become control characters, and any other escaped byte stands
                // for itself.
                value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
                kept = value.size();
                continue;
            }
            value += v;
            if (quoted || (v != ' ' && v != '\t' && v != '\r')) kept = value.size();
        }
        value.resize(kept);
        skip_line();
        if (in_core && key == "excludesfile") found = std::move(value);
    }
    return found;
}

std::optional<std::string> core_excludes_file_of(std::filesystem::path const& config) {
    std::string text;
    if (!read_whole_file(config, text)) return std::nullopt;
    return parse_core_excludes_file(text);
}

std::optional<std::filesystem::path> global_excludes_path(GitEnvironment const& env) {
    return global_excludes_path(env, core_excludes_file_of);
}

std::optional<std::filesystem::path> global_excludes_path(GitEnvironment const& env, CoreExcludesReader const& read) {
    auto expand = [&](std::string const& value) -> std::filesystem::path {
        if (env.home && (value == "~" || value.starts_with("~/")))
            return *env.home / value.substr(value.size() > 1 ? 2 : 1);
        return std::filesystem::path(value);
    };
    std::optional<std::filesystem::path> xdg_base = env.xdg_config_home;
    // An empty XDG_CONFIG_HOME counts as unset, and the XDG base then falls back to HOME/.config.
    if (xdg_base && xdg_base->empty()) xdg_base.reset();
    if (!xdg_base && env.home) xdg_base = *env.home / ".config";

    if (env.home) {
        // The first configuration file that sets the key wins, and ~/.gitconfig is read before the
        // XDG one.
        if (std::optional<std::string> value = read(*env.home / ".gitconfig")) return expand(*value);
    }
    if (xdg_base) {
        if (std::optional<std::string> value = read(*xdg_base / "git" / "config")) return expand(*value);
    }
    // With no setting, the default XDG path is returned whether or not the file exists.
    if (xdg_base) return *xdg_base / "git" / "ignore";
    return std::nullopt;
}

// A .git folder holds info/exclude directly. A .git file must start with "gitdir: ", and its path
// is resolved against the work tree.
std::optional<std::filesystem::path> repository_exclude_path(std::filesystem::path const& work_tree) {
    std::filesystem::path const dot_git = work_tree / ".git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return dot_git / "info" / "exclude";
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    if (!read_whole_file(dot_git, text)) return std::nullopt;
    std::string const line = gitignore_first_line(text);
    if (!line.starts_with("gitdir: ")) return std::nullopt;
    std::filesystem::path git_dir = line.substr(8);
    if (git_dir.is_relative()) git_dir = work_tree / git_dir;
    // A linked work tree keeps its exclude file in the main repository's git dir.
    if (read_whole_file(git_dir / "commondir", text)) {
        std::filesystem::path common = gitignore_first_line(text);
        // A relative commondir is resolved against the linked git dir.
        if (!common.empty()) return (common.is_relative() ? git_dir / common : common) / "info" / "exclude";
    }
    return git_dir / "info" / "exclude";
}

IgnoreStack::IgnoreStack(std::shared_ptr<IgnoreRules const> global) : global_(std::move(global)) {}

// repo_top is the index of the nearest level at or above this one that has a git repository, or -1
// when none does; each entry inherits it from its parent.
void IgnoreStack::push(Level level) {
    int repo_top = levels_.empty() ? -1 : levels_.back().repo_top;
    if (level.has_git) repo_top = static_cast<int>(levels_.size());
    levels_.push_back(Entry{std::move(level), repo_top});
}

void IgnoreStack::pop() {
    levels_.pop_back();
}

// Each level's offset is cut from the front of logical_path, so every rule file sees paths
// relative to its own folder; an offset past the end gives an empty path.
IgnoreMatch IgnoreStack::match(std::string_view logical_path, bool is_dir) const {
    if (levels_.empty()) return IgnoreMatch::None;
    auto relative = [&](Level const& level) {
        return level.offset <= logical_path.size() ? logical_path.substr(level.offset) : std::string_view{};
    };
    // ".ignore" files: the nearest one with an opinion decides, whatever the repositories.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        if (it->level.dot_ignore) {
            IgnoreMatch const m = it->level.dot_ignore->match(relative(it->level), is_dir);
            if (m != IgnoreMatch::None) return m;
        }
    }
    int const repo_top = levels_.back().repo_top;
    if (repo_top < 0) return IgnoreMatch::None; // not inside a git repository: git's rules do not apply
    // ".gitignore" files of the folders from here up to the top of the work tree.
    for (int i = static_cast<int>(levels_.size()) - 1; i >= repo_top; --i) {
        Level const& level = levels_[static_cast<std::size_t>(i)].level;
        if (level.gitignore) {
            IgnoreMatch const m = level.gitignore->match(relative(level), is_dir);
            if (m != IgnoreMatch::None) return m;
        }
    }
    // The exclude file and the global rules both see the path relative to the top of the work
    // tree.
    Level const& top = levels_[static_cast<std::size_t>(repo_top)].level;
    if (top.exclude) {
        IgnoreMatch const m = top.exclude->match(relative(top), is_dir);
        if (m != IgnoreMatch::None) return m;
    }
    if (global_) return global_->match(relative(top), is_dir);
    return IgnoreMatch::None;
}

} // namespace nimbrell::world
