// Word tests on one simple command that the destructive-command analysis applies: whether a word
// names a program, which recursive and force flags a removal carries, and whether every target of
// a removal is a build or cache folder. Words are the runs between Unicode white space; quoting is
// approximated by removing quote characters.
#pragma once

#include <string_view>

namespace nimbrell::bash {

// The recursive and force flags of a removal command.
struct RemovalFlags {
    bool recursive = false;
    bool force = false;
    bool operator==(RemovalFlags const&) const = default;
};

// Whether some word, without quotes and backslashes, has `program` as its basename.
[[nodiscard]] bool has_command_word(std::string_view command, std::string_view program);

// The flags of the option words right after the program, up to the first word that does not begin
// with "-": "r"/"R" anywhere in one sets recursive, "f"/"F" sets force.
[[nodiscard]] RemovalFlags removal_flags(std::string_view command);

// Whether the command has at least one target and every target (option words skipped; quotes and
// ";" trimmed, trailing "/" removed) has one of "dist", ".tmp", "build", ".cache", "target",
// "__pycache__", "node_modules" as its basename.
[[nodiscard]] bool targets_only_build_folders(std::string_view command);

} // namespace nimbrell::bash
