// Ignore files as git applies them, for the search walker: the pattern language of ".gitignore"
// and ".ignore" files, the user's global excludes file, the repository's own exclude file, and the
// stack of folders whose rules are in force while a tree is walked.
//
// Patterns follow git's rules (gitignore(5) and git's wildmatch): "#" comments, unescaped trailing
// spaces dropped, "!" re-includes, a trailing "/" matches folders only, a pattern with a "/"
// anywhere but at its end is anchored to the folder of its file and otherwise matches a name at
// any depth, "*" "?" and "[...]" never match "/", "**" as a whole component crosses folders,
// POSIX classes such as "[[:digit:]]", backslash escapes, and case-sensitive bytes. Braces are
// literal characters, as in git (ripgrep's ignore crate reads them as alternatives).
//
// Precedence, as ripgrep's walker applies it: a ".ignore" file beats a ".gitignore", which beats
// the repository's exclude file, which beats the global excludes file; within one kind the file
// nearest to the path decides, and within one file the last matching pattern. Git's rules apply
// only inside a git repository, and ".gitignore" files above the repository's top do not reach
// into it. Unlike ripgrep, anchored patterns of the global excludes file are relative to the top
// of the work tree (git's reading), not to the folder the search was started from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::world {

// What the rules say about one path.
enum class IgnoreMatch : std::uint8_t {
    None,      // no pattern matches
    Ignore,    // the last matching pattern excludes the path
    Whitelist, // the last matching pattern re-includes it ("!pattern")
};

// The patterns of one ignore file.
class IgnoreRules {
public:
    IgnoreRules();
    ~IgnoreRules();
    IgnoreRules(IgnoreRules&&) noexcept;
    IgnoreRules& operator=(IgnoreRules&&) noexcept;

    // Reads the text of an ignore file. A pattern that can never match (an unclosed "[", a
    // dangling "\", an unknown "[:name:]") is left out, and a line "line <n>: <reason>: <pattern>"
    // is added to `problems` when it is given.
    [[nodiscard]] static IgnoreRules parse(std::string_view text, std::vector<std::string>* problems = nullptr);

    // The verdict for `path`: "/"-separated and relative to the folder the rules belong to.
    [[nodiscard]] IgnoreMatch match(std::string_view path, bool is_dir) const;

    // Whether there is no pattern at all.
    [[nodiscard]] bool empty() const;

private:
    struct Pattern;
    std::vector<Pattern> patterns_;
};

// Whether `text` matches the gitignore glob `pattern` as a whole ("*", "?" and "[...]" stop at
// "/", "**" between slashes crosses folders, "\" escapes). Byte-wise, case-sensitive.
[[nodiscard]] bool wildmatch(std::string_view pattern, std::string_view text);

// Where the user's git configuration lives. Passed explicitly so that a walk never depends on
// the environment changing under it, and so that tests can point it anywhere.
struct GitEnvironment {
    std::optional<std::filesystem::path> home;            // $HOME
    std::optional<std::filesystem::path> xdg_config_home; // $XDG_CONFIG_HOME

    // The values of this process's environment.
    [[nodiscard]] static GitEnvironment from_process();
};

// The value of core.excludesFile in the text of a git configuration file (the last one set).
[[nodiscard]] std::optional<std::string> parse_core_excludes_file(std::string_view config_text);

// The user's global excludes file: core.excludesFile from ~/.gitconfig, else from
// $XDG_CONFIG_HOME/git/config (~/.config/git/config), else $XDG_CONFIG_HOME/git/ignore
// (~/.config/git/ignore). A leading "~/" is the home folder. None when no home is known.
[[nodiscard]] std::optional<std::filesystem::path> global_excludes_path(GitEnvironment const& env);

// The value of core.excludesFile that the git configuration file at `config` sets; none when the
// file cannot be read or sets none.
[[nodiscard]] std::optional<std::string> core_excludes_file_of(std::filesystem::path const& config);

// What `core_excludes_file_of` answers for a configuration file, however it is found out.
using CoreExcludesReader = std::function<std::optional<std::string>(std::filesystem::path const& config)>;

// `global_excludes_path(env)`, with the configuration files read through `read`.
[[nodiscard]] std::optional<std::filesystem::path> global_excludes_path(GitEnvironment const& env,
                                                                        CoreExcludesReader const& read);

// The exclude file of the repository whose work tree is `work_tree`: <git dir>/info/exclude, the
// git dir being ".git" itself or, for a ".git" file ("gitdir: ..."), the folder it names, or that
// folder's common dir for a linked work tree. None when ".git" is neither.
[[nodiscard]] std::optional<std::filesystem::path> repository_exclude_path(std::filesystem::path const& work_tree);

// The ignore rules of the folders from the file-system root down to the folder whose entries are
// being matched. Paths are handed in as one "logical" text, the canonical path of the entry;
// each folder knows where in that text the paths relative to it begin.
class IgnoreStack {
public:
    // The rules of one folder.
    struct Level {
        std::shared_ptr<IgnoreRules const> dot_ignore; // its ".ignore", or null
        std::shared_ptr<IgnoreRules const> gitignore;  // its ".gitignore", or null
        std::shared_ptr<IgnoreRules const> exclude;    // the repository exclude file, when it has ".git"
        bool has_git = false;                          // it holds ".git": the top of a work tree
        std::size_t offset = 0;                        // where paths relative to it start in a logical path
    };

    // `global` is the global excludes file (null when there is none).
    explicit IgnoreStack(std::shared_ptr<IgnoreRules const> global);

    // Enters a folder below the current one.
    void push(Level level);
    // Leaves the current folder.
    void pop();
    // Whether the current folder lies in a git work tree (its own ".git" or one above).
    [[nodiscard]] bool in_repository() const { return !levels_.empty() && levels_.back().repo_top >= 0; }

    // The verdict for an entry of the current folder. `logical_path` is its canonical path.
    [[nodiscard]] IgnoreMatch match(std::string_view logical_path, bool is_dir) const;

private:
    struct Entry {
        Level level;
        int repo_top; // index of the nearest level at or above that holds ".git", or -1
    };
    std::shared_ptr<IgnoreRules const> global_;
    std::vector<Entry> levels_;
};

} // namespace nimbrell::world
