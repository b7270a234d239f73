/*
 * Tests single words of one simple command for the destructive-command analysis, using the word
 * list that tokens() returns. The words are scanned directly and not parsed as shell.
 */
#include "engine/capabilities/tools/bash/command_words.hpp"

#include <algorithm>
#include <array>

#include "engine/capabilities/tools/bash/shell_text.hpp"

namespace nimbrell::bash {

// Any word counts, not only the first. So "/bin/rm x" and "'rm' x" both match "rm".
bool has_command_word(std::string_view command, std::string_view program) {
    for (std::string_view word : tokens(command)) {
        if (basename_of(without_quotes(word)) == program) return true;
    }
    return false;
}

RemovalFlags removal_flags(std::string_view command) {
    std::vector<std::string_view> const words = tokens(command);
    RemovalFlags flags;
    // Starts after the program word and stops at the first non-option word. So "rm -r -f x" sets
    // both flags, while "rm x -rf" sets neither.
    for (std::size_t i = 1; i < words.size() && words[i].starts_with('-'); ++i) {
        std::string_view const word = words[i];
        if (word.find_first_of("rR") != std::string_view::npos) flags.recursive = true;
        if (word.find_first_of("fF") != std::string_view::npos) flags.force = true;
    }
    return flags;
}

// Options are skipped wherever they appear. "rm -rf build/ node_modules" gives true, "rm -rf build
// src" gives false, and "rm -rf" with no target gives false because seen stays unset.
bool targets_only_build_folders(std::string_view command) {
    static constexpr std::array<std::string_view, 7> build_folders = {"dist",   ".tmp",        "build",       ".cache",
                                                                      "target", "__pycache__", "node_modules"};
    std::vector<std::string_view> const words = tokens(command);
    bool seen = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with('-')) continue;
        std::string_view target = trim_quotes_2(words[i]);
        // A word that is empty or still starts with "-" once its quotes are trimmed makes the
        // answer false at once.
        if (target.empty() || target.starts_with('-')) return false;
        while (target.ends_with('/')) target.remove_suffix(1);
        if (std::ranges::find(build_folders, basename_of(target)) == build_folders.end()) return false;
        seen = true;
    }
    return seen;
}

} // namespace nimbrell::bash
