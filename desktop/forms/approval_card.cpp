/*
 * Builds the one- or two-line risk message shown on a tool-call approval card. `assess_tool_call`
 * lowercases the tool name and takes one of three routes. A file-writing tool names the target
 * path. A shell tool parses its command and tries, in priority order, a root delete, another
 * destructive delete, sensitive files, output redirection and network access. Any other tool gets
 * a generic line. The optional `RiskChecks` callbacks add the sensitive-path and
 * engine-destructive verdicts. The public helpers (label shortening, segment counting, root-delete
 * checks) are also used on their own.
 */
#include "desktop/forms/approval_card.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json/value.hpp"
#include "base/text/utf8.hpp"
#include "desktop/forms/approval_risk.hpp"
#include "desktop/forms/command_segments.hpp"
#include "desktop/forms/command_words.hpp"

namespace korvane::approval_risk {
namespace {

constexpr std::string_view kRootDelete = "这条命令会删除主目录或系统根目录（含子目录），删除后不可恢复，请确认";
constexpr std::string_view kSensitive = "这条操作会读写敏感文件（.ssh / .env 等），可能造成泄露";
constexpr std::string_view kOneOperation = "这条命令将在本机执行，请确认你信任它";
constexpr std::string_view kOtherTool = "请确认你信任这次操作后再允许";
constexpr std::string_view kFileToolNoPath = "这条操作会写入文件，原内容可能被替换";

// Tool names are matched after trimming and ASCII lowercasing in `assess_tool_call`, so "Bash" or
// " bash " match too.
constexpr std::string_view kShellTools[] = {"bash", "shell", "terminal", "run_terminal_cmd"};
constexpr std::string_view kFileTools[] = {"edit_file",   "write_file",     "create_file",
                                           "apply_patch", "search_replace", "parallel_edit_files"};
// Tried in this order. The first key holding a non-empty string supplies the path.
constexpr std::string_view kPathKeys[] = {"file_path", "filePath", "path", "relative_path", "relativePath"};
// Compared with `command_words::word_basename_lower` of each segment's first word, not with the
// raw word.
constexpr std::string_view kDeletePrograms[] = {"rm", "rd", "del", "rmdir", "shred", "unlink", "remove-item"};
// Searched as substrings of the lowercased command. "/.env" and " .env" need a separator before
// ".env". A trailing ".env" is caught separately by `ends_with`.
constexpr std::string_view kSensitiveMarkers[] = {
    ".ssh", ".aws", ".gnupg", "id_rsa", "id_ed25519", ".git-credentials", ".netrc", "/.env", " .env"};

bool approval_card_one_of(std::string_view word, std::span<std::string_view const> list) {
    return std::ranges::find(list, word) != list.end();
}

bool approval_card_contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string many_operations(std::size_t n) {
    return "这条命令要执行 " + std::to_string(n) + " 个操作，请确认你信任它";
}

// Counts of 0 and 1 both use the single-operation text. A count of 3 becomes `many_operations(3)`.
std::string operations_text(std::size_t n) {
    return n < 2 ? std::string(kOneOperation) : many_operations(n);
}

// The deletion line of the card: which targets the delete programs name, and whether recursively.
std::string deletion_text(std::string_view command) {
    std::vector<std::string> targets;
    bool recursive = false;
    bool recursion_decided = false;
    std::optional<std::string> first_program;
    for (std::string_view segment : command_segments::trimmed(command)) {
        std::vector<std::string_view> const words = command_words::split_words(segment);
        if (words.empty()) continue;
        std::string const program = command_words::word_basename_lower(words.front());
        if (!approval_card_one_of(program, kDeletePrograms)) continue;
        // Only the first delete program decides the folder wording later, even when later segments
        // use a different one.
        if (!first_program) first_program = program;
        bool after_dashes = false;
        for (std::string_view raw : std::span(words).subspan(1)) {
            std::string_view const word = command_words::strip_quotes(raw);
            if (word.empty()) continue;
            // Only the first "--" ends option parsing. After it, every word becomes a target,
            // including another "--" or a word starting with a dash.
            if (!after_dashes && word == "--") {
                after_dashes = true;
                continue;
            }
            if (!after_dashes && word.starts_with('-')) continue;
            targets.emplace_back(word);
        }
        if (recursion_decided) continue;
        for (std::string_view raw : std::span(words).subspan(1)) {
            std::string_view const word = command_words::strip_quotes(raw);
            if (word == "--") break;
            if (word.starts_with("--")) {
                // Leading dashes are stripped and the rest lowercased, so "--Recursive" and
                // "--recursive=yes" both count.
                std::string const bare = text::ascii_lower(word.substr(word.find_first_not_of('-')));
                if (bare == "recursive" || bare.starts_with("recursive=")) {
                    recursive = recursion_decided = true;
                    break;
                }
            } else if (word.starts_with('-') &&
                       (approval_card_contains(word, "r") || approval_card_contains(word, "R"))) {
                recursive = recursion_decided = true;
                break;
            }
        }
    }
    bool const folder_program = first_program && (*first_program == "rd" || *first_program == "rmdir");
    std::string const suffix = "，删除后不可恢复，请确认";
    // One target chooses its wording by flags. "rm -rf build" gives a directory with
    // subdirectories, "rmdir old" gives a directory, and "rm a.txt" gives a file.
    if (targets.size() == 1) {
        std::string const label = short_command_label(targets.front());
        if (recursive) return "这条命令会删除目录 " + label + "（含子目录）" + suffix;
        if (folder_program) return "这条命令会删除目录 " + label + suffix;
        return "这条命令会删除文件 " + label + suffix;
    }
    // With no targets (for example a bare "rm -f", or a command flagged only by the engine
    // callback), the text speaks of unspecified paths.
    if (targets.empty()) {
        return recursive ? "这条命令会删除指定路径（含子目录）" + suffix : "这条命令会删除指定路径" + suffix;
    }
    // At most 8 labels are listed. With 10 targets, the first 8 are shown, followed by a note of
    // the total of 10.
    std::string list;
    for (std::size_t i = 0; i < targets.size() && i < 8; ++i) {
        if (i > 0) list += "、";
        list += short_command_label(targets[i]);
    }
    if (targets.size() > 8) list += " 等共 " + std::to_string(targets.size()) + " 个";
    std::string text = "这条命令会删除 " + std::to_string(targets.size()) + " 个路径：" + list;
    if (recursive) text += "（含子目录）";
    return text + suffix;
}

// Finds the first `>` or `>>` in any segment that is followed by a file name. A redirection with
// nothing after it, or one followed by `&` (as in `2>&1`), is skipped and the search continues. In
// "echo hi > out.txt" the named file is "out.txt".
std::optional<std::string> redirection_text(std::string_view command) {
    for (std::string_view segment : command_segments::trimmed(command)) {
        std::size_t at = 0;
        while ((at = segment.find('>', at)) != std::string_view::npos) {
            std::size_t after = at + 1;
            if (after < segment.size() && segment[after] == '>') ++after;
            std::string_view const rest = text::trim(segment.substr(after));
            at = after;
            if (rest.empty() || rest.starts_with('&')) continue;
            std::vector<std::string_view> const words = command_words::split_words(rest);
            std::string_view const target =
                words.empty() ? std::string_view() : command_words::strip_quotes(words.front());
            if (target.empty()) continue;
            return "这条命令会覆盖写入文件 " + short_command_label(target) + "，原内容会被替换";
        }
    }
    return std::nullopt;
}

bool starts_network(std::string_view lower) {
    if (lower.starts_with("curl") || lower.starts_with("wget")) return true;
    for (std::string_view tool : {"curl", "wget"}) {
        for (std::size_t at = lower.find(tool); at != std::string_view::npos; at = lower.find(tool, at + 1)) {
            std::size_t const next = at + tool.size();
            if (next < lower.size() && (lower[next] == ' ' || lower[next] == '\t')) return true;
        }
    }
    return false;
}

std::string network_text(std::string_view command) {
    for (std::string_view word : command_words::split_words(command)) {
        std::string_view rest;
        if (word.starts_with("https://")) {
            rest = word.substr(8);
        } else if (word.starts_with("http://")) {
            rest = word.substr(7);
        } else {
            continue;
        }
        return "这条命令会访问网络，向 " + std::string(rest.substr(0, rest.find('/'))) + " 下载或上传数据";
    }
    return "这条命令会访问网络，向 远程地址 下载或上传数据";
}

} // namespace

// Trimmed text of up to 48 scalar values is kept whole. Longer text is cut to 47 characters plus
// an ellipsis, so the label never exceeds 48 characters.
std::string short_command_label(std::string_view raw) {
    std::string_view const trimmed = text::trim(raw);
    if (text::count_scalars(trimmed) <= 48) return std::string(trimmed);
    std::string out(text::cut_chars(trimmed, 47));
    out += "…";
    return out;
}

bool has_root_delete_segment(std::string_view command) {
    return command_segments::any(command, [](std::string_view segment) { return is_root_delete_segment(segment); });
}

bool is_destructive_file_command(std::string_view command, std::span<std::string const> roots) {
    return command_segments::any(
        command, [&](std::string_view segment) { return segment_removes_or_moves_out(segment, roots); });
}

// At least 1 is returned, so a command with no counted segments still reads as one operation.
std::size_t count_command_segments(std::string_view command) {
    return std::max<std::size_t>(1, command_segments::count(command));
}

// Only the tool named "bash" (after trimming and lowercasing) is considered. If no command text
// can be extracted from the arguments, the result is false.
bool is_destructive_bash(std::string_view tool, std::string_view arguments_json) {
    if (text::ascii_lower(text::trim(tool)) != "bash") return false;
    std::optional<std::string> const command = tool_args::command_text(arguments_json);
    return command && has_root_delete_segment(*command);
}

// At most two lines are kept and joined with a newline. For shell commands each later check runs
// only while fewer than two lines exist, so earlier checks win. Root delete or deletion comes
// first, then sensitive files, redirection and network.
std::string assess_tool_call(std::string_view tool, std::string_view arguments_json, RiskChecks const& checks) {
    std::string const name = text::ascii_lower(text::trim(tool));
    // Each `RiskChecks` callback may be empty, and an empty one counts as a negative verdict.
    bool const sensitive = checks.sensitive_path && checks.sensitive_path(arguments_json);
    std::vector<std::string> lines;
    bool const shell = approval_card_one_of(name, kShellTools);
    std::optional<std::string> command;
    if (!shell) {
        if (sensitive) {
            lines.emplace_back(kSensitive);
        } else if (approval_card_one_of(name, kFileTools)) {
            // The parse is asked not to throw. Malformed arguments come back discarded and simply
            // leave `path` unset, which gives the no-path file text.
            json::Value const parsed = json::Value::parse(arguments_json, nullptr, false);
            std::optional<std::string> path;
            if (!parsed.is_discarded() && parsed.is_object()) {
                for (std::string_view key : kPathKeys) {
                    auto const it = parsed.find(key);
                    // A key whose value is not a string, or is an empty string, is skipped and the
                    // next key in `kPathKeys` is tried.
                    if (it != parsed.end() && it->is_string() && !it->get_ref<std::string const&>().empty()) {
                        path = it->get<std::string>();
                        break;
                    }
                }
            }
            lines.push_back(path ? "这条操作会写入文件 " + short_command_label(*path) + "，原内容可能被替换"
                                 : std::string(kFileToolNoPath));
        }
    } else {
        command = tool_args::command_text(arguments_json);
        // A missing or blank command gets at most the sensitive line. Otherwise it falls through
        // to the operation count at the end.
        if (!command || text::trim(*command).empty()) {
            if (sensitive) lines.emplace_back(kSensitive);
        } else {
            // This lowercased copy is used only for the marker and network checks. Delete targets,
            // redirection files and hosts are taken from the original text, so labels keep their
            // case.
            std::string const lower = text::ascii_lower(*command);
            // Only a delete aimed at a root-like target earns the root text: "rm -rf /tmp/build"
            // names a folder under /tmp, which the target analysis below describes.
            if (has_root_delete_segment(*command)) {
                lines.emplace_back(kRootDelete);
            } else if ((checks.engine_destructive && checks.engine_destructive(*command)) ||
                       is_destructive_file_command(*command, {})) {
                lines.push_back(deletion_text(*command));
            }
            if (lines.size() < 2 &&
                (sensitive ||
                 std::ranges::any_of(kSensitiveMarkers,
                                     [&](std::string_view marker) { return approval_card_contains(lower, marker); }) ||
                 lower.ends_with(".env"))) {
                lines.emplace_back(kSensitive);
            }
            if (lines.size() < 2) {
                if (auto redirect = redirection_text(*command)) lines.push_back(std::move(*redirect));
            }
            if (lines.size() < 2 && starts_network(lower)) lines.push_back(network_text(*command));
            // Used only when no check produced a line. "a && b && c" would give the
            // three-operation text if `count` splits on `&&`.
            if (lines.empty()) lines.push_back(operations_text(count_command_segments(*command)));
        }
    }
    if (!lines.empty()) {
        std::string out = lines.front();
        if (lines.size() > 1) out += "\n" + lines[1];
        return out;
    }
    // Reached only for shells with a missing or blank command and no sensitive hit. A missing
    // command counts as one operation.
    if (shell) return operations_text(command ? count_command_segments(*command) : 1);
    return std::string(kOtherTool);
}

} // namespace korvane::approval_risk
