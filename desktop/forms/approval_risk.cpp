/*
 * Judges single command segments for the approval guards: whether a segment deletes something
 * worth asking about or moves it out of the workspace, whether it points a delete program at a
 * root-like target, and whether it matches the safe-command list. Each test splits the segment
 * into words with `command_words`, skips wrapper words such as "sudo", and reads the program word
 * and the argument words that follow. Argument words lose their quotes and option words are
 * dropped before they are judged. Paths are compared with the workspace roots through `paths`,
 * after canonicalising through the nearest existing ancestor.
 */
#include "desktop/forms/approval_risk.hpp"

#include "base/text/utf8.hpp"
#include "desktop/forms/command_words.hpp"
#include "desktop/forms/path_helpers.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace korvane::approval_risk {

namespace {

// Build-output and cache folder names that `segment_removes_or_moves_out` lets "rm" delete without
// asking, provided the path stays inside the workspace. A name is compared with the last component
// of the target only.
constexpr std::array<std::string_view, 7> disposable_folders{
    "node_modules", "dist", "build", ".cache", "target", "__pycache__", ".tmp",
};

// Program names that `is_root_delete_segment` treats as deletes. They are compared with the
// lowercased basename of the program word, so "RM" and "Remove-Item" match as well.
constexpr std::array<std::string_view, 8> delete_programs{
    "rm", "rd", "del", "shred", "rmdir", "unlink", "rmdir.exe", "remove-item",
};

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A text such as "C:" or "d:\x", an ASCII letter followed by a colon, taken as a Windows drive
// path.
bool starts_with_drive(std::string_view text) {
    return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

// Splits on both "/" and "\" and looks for a component that is exactly "..". The loop runs while
// `start <= size`, so a trailing empty component is still visited. For "src/../../dist" the second
// component is ".." and the answer is true. "a..b" has no such component and gives false.
bool has_parent_component(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The program word and the argument words of a segment, wrappers skipped.
struct SegmentWords {
    // Every word is a view into the segment text, so the segment must outlive this struct.
    std::vector<std::string_view> words;
    // `rest` is a view into `words`; it is valid only while that vector keeps its storage.
    std::span<std::string_view const> rest; // program word first; empty when none is left
};

SegmentWords segment_words(std::string_view segment) {
    // The words are stored first, so that `rest` can then be taken as a view of them.
    SegmentWords out{command_words::split_words(segment), {}};
    out.rest = command_words::skip_wrapper_words(out.words);
    return out;
}

// The argument words with their quotes removed and the option words ("-...") dropped.
std::vector<std::string_view> filtered_arguments(std::span<std::string_view const> arguments) {
    std::vector<std::string_view> out;
    for (std::string_view const word : arguments) {
        std::string_view const bare = command_words::strip_quotes(word);
        if (!bare.starts_with('-')) out.push_back(bare);
    }
    return out;
}

// The last path component of a delete target, trailing "/" ignored ("build/" gives "build").
std::string_view approval_risk_target_name(std::string_view word) {
    word = command_words::strip_quotes(word);
    while (word.ends_with('/')) word.remove_suffix(1);
    if (std::size_t const slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return word;
}

// The match is exact and case-sensitive, so "Build" or "dist2" is not disposable.
bool is_disposable(std::string_view name) {
    return std::ranges::find(disposable_folders, name) != disposable_folders.end();
}

bool contains_shell_operator(std::string_view segment) {
    // Redirections write files, substitutions run further commands, and a lone "&" starts the
    // next command after a backgrounded one: none of these is the listed command alone.
    return segment.find_first_of("<>`&") != std::string_view::npos || segment.find("$(") != std::string_view::npos;
}

// Options of "git branch" that only list; every other word creates, deletes, renames, copies or
// re-points a branch.
constexpr std::array<std::string_view, 14> branch_listing_words{
    "-a",     "--all",          "-r",         "--remotes", "-v",          "-vv",      "--verbose", "-l",
    "--list", "--show-current", "--no-color", "--color",   "--no-column", "--column",
};

// The subcommand is the second word and its options begin at the third. "git diff", "git log" and
// "git show" write only through an option that begins with "--output", as either "--output=f" or
// "--output f". Every word after "git branch" that is not on the listing list counts as writing:
// "git branch -a -vv" gives false, while "git branch new-feature" and "git branch -D main" give
// true. Plain "git branch", with no third word, gives false.
bool writes_through_options(std::span<std::string_view const> words) {
    if (words.size() < 2 || words[0] != "git") return false;
    std::span<std::string_view const> const options = words.subspan(2);
    if (words[1] == "diff" || words[1] == "log" || words[1] == "show")
        return std::ranges::any_of(options, [](std::string_view w) { return w.starts_with("--output"); });
    if (words[1] == "branch")
        return std::ranges::any_of(options, [](std::string_view w) {
            return std::ranges::find(branch_listing_words, w) == branch_listing_words.end();
        });
    return false;
}

} // namespace

// A plain relative word such as "a" or "src/x" is never a candidate and counts as inside. "~",
// "\", a drive letter and any ".." count as outside without a look at the file system. Only an
// absolute "/" path is canonicalised, so a symlink into a root counts as inside, and
// "/srv/app/../other" resolves to "/srv/other". The comparison is by components, so "/srv/app2"
// does not lie in "/srv/app".
bool path_outside_workspace(std::string_view word, std::span<std::string const> roots) {
    std::string_view const text = command_words::strip_quotes(word);
    if (text.empty()) return false;
    bool const absolute = text.starts_with('/');
    bool const candidate = absolute || text.starts_with('\\') || text.starts_with('~') || starts_with_drive(text) ||
                           has_parent_component(text);
    if (!candidate) return false;
    // Only a "/" path names a place on this system; "\" and drive-letter texts stay outside.
    if (!absolute || roots.empty()) return true;
    std::string const canonical = paths::canonical_through_existing(text);
    return std::ranges::none_of(
        roots, [&](std::string const& root) { return paths::starts_with_components(canonical, root); });
}

// Only trailing "/" is removed, not "\". This is why "/" and "//" reduce to the same text as "",
// while "~/project" stays as it is and is not root-like.
bool is_root_like_target(std::string_view word) {
    std::string_view text = command_words::strip_quotes(word);
    while (text.ends_with('/')) text.remove_suffix(1);
    static constexpr std::array<std::string_view, 9> exact{
        "", "~", "/*", "~/*", "$HOME", "${HOME}", "$HOME/*", "${HOME}/*",
    };
    if (std::ranges::find(exact, text) != exact.end()) return true;
    // A drive letter with at most one more character, as in "C:" or "C:\", names a drive root.
    // "C:\Work" is longer and does not match.
    if (starts_with_drive(text) && text.size() <= 3) return true;
    // "%UserProfile%" and "%USERPROFILE%" match, because the text is lowercased before the
    // comparison.
    return text::ascii_lower(text) == "%userprofile%";
}

// Program names are compared as written, without lowercasing, so "RM -rf ~" gives false here.
// `is_root_delete_segment` catches that case instead.
bool segment_removes_or_moves_out(std::string_view segment, std::span<std::string const> roots) {
    SegmentWords const words = segment_words(segment);
    // A segment made only of wrapper words, or of nothing at all, runs no program.
    if (words.rest.empty()) return false;
    std::string_view const program = command_words::program_basename(words.rest.front());
    std::vector<std::string_view> const arguments = filtered_arguments(words.rest.subspan(1));
    // When options are dropped and nothing is left, as in "rm -rf", the test finds no argument and
    // gives false.
    if (program == "rm" || program == "shred" || program == "unlink") {
        // A build folder is disposable only inside the workspace: "rm -rf ~/work/dist" or
        // "rm -rf ../../target" deletes someone else's folder of that name.
        return std::ranges::any_of(arguments, [&](std::string_view argument) {
            // A target needs approval when its name is not disposable, or when it lies outside the
            // workspace whatever its name. "build/" passes, "src" is flagged, and
            // "/srv/app2/build" is flagged when the root is "/srv/app".
            return !is_disposable(approval_risk_target_name(argument)) || path_outside_workspace(argument, roots);
        });
    }
    // "mv" and "move" are flagged only when some argument, source or destination, lies outside the
    // workspace.
    if (program == "mv" || program == "move")
        return std::ranges::any_of(arguments,
                                   [&](std::string_view argument) { return path_outside_workspace(argument, roots); });
    // "rmdir" with at least one argument that is not an option always needs approval. "rmdir" and
    // "rmdir -p" have none and give false.
    if (program == "rmdir") return !arguments.empty();
    return false;
}

bool is_root_delete_segment(std::string_view segment) {
    SegmentWords const words = segment_words(segment);
    if (words.rest.empty()) return false;
    // The program name is lowercased, unlike in `segment_removes_or_moves_out`, so "RM" and
    // "Remove-Item" are covered.
    std::string const program = text::ascii_lower(command_words::program_basename(words.rest.front()));
    if (std::ranges::find(delete_programs, program) == delete_programs.end()) return false;
    // Option words are removed before the test, so in "del /s C:\" the word "/s" is still tested.
    // It is not root-like, and "C:\" is.
    return std::ranges::any_of(filtered_arguments(words.rest.subspan(1)), is_root_like_target);
}

// The test runs on the raw segment words, without skipping wrapper words. As a result "sudo ls"
// matches no entry unless "sudo" itself begins one.
bool segment_matches_safe_command(std::string_view segment, std::span<std::string const> safe_commands) {
    // The operator check comes before any entry is tried, so "echo x > f" fails even when "echo"
    // is a safe command.
    if (contains_shell_operator(segment)) return false;
    std::vector<std::string_view> const words = command_words::split_words(segment);
    if (words.empty() || writes_through_options(words)) return false;
    // Entries are split into words and compared word by word with the start of the segment. The
    // entry "ls" matches "ls -la" but not "lsblk", and "git status" does not match plain "git". An
    // entry made only of blanks never matches, and an empty list matches nothing.
    return std::ranges::any_of(safe_commands, [&](std::string const& entry) {
        std::vector<std::string_view> const entry_words = command_words::split_words(entry);
        return !entry_words.empty() && entry_words.size() <= words.size() &&
               std::ranges::equal(entry_words, std::span(words).first(entry_words.size()));
    });
}

} // namespace korvane::approval_risk
