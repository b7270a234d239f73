// The one error of the rewind store. Each kind carries what its display text needs; the texts are
// shown to the user by the desktop host's rewind views, so they are fixed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::rewind {

struct RewindError {
    enum class Kind : std::uint8_t {
        Unsupported,  // the operation needs something the workspace lacks; no retry helps
        Capacity,     // not enough disk; a retry after freeing space may work
        Io,           // a file or a process could not be handled
        Git,          // a git command failed
        UnsafePath,   // a path or tree id that must not reach git or the file system
        Conflict,     // the user changed files the restore would overwrite
        Ledger,       // the host's record of rewind points could not be saved
        Compensation, // a failed restore could not be undone either
    };

    Kind kind = Kind::Io;
    std::string text;               // the text of most kinds; the operation of `Git`; the first of `Compensation`
    std::string detail;             // `Git`: git's standard error; `Io`: the system's error; `Compensation`: the second
    std::filesystem::path path;     // `Io`
    std::vector<std::string> paths; // `Conflict`

    [[nodiscard]] static RewindError unsupported(std::string text);
    [[nodiscard]] static RewindError capacity(std::string text);
    [[nodiscard]] static RewindError io(std::filesystem::path path, std::string error);
    [[nodiscard]] static RewindError git(std::string_view operation, std::string detail);
    [[nodiscard]] static RewindError unsafe_path(std::string text);
    [[nodiscard]] static RewindError conflict(std::vector<std::string> paths);
    [[nodiscard]] static RewindError ledger(std::string text);
    [[nodiscard]] static RewindError compensation(RewindError const& failure, RewindError const& compensation);

    // The display text.
    [[nodiscard]] std::string message() const;
    friend bool operator==(RewindError const&, RewindError const&) = default;
};

// The operation texts of `Git` errors and the fixed texts of the other kinds.
inline constexpr std::string_view kGitCommandOp = "workspace checkpoint git command";
inline constexpr std::string_view kListFilesOp = "list workspace files";
inline constexpr std::string_view kInitStoreOp = "initialize rewind store";
inline constexpr std::string_view kWriteTreeOp = "write rewind tree";
inline constexpr std::string_view kNeedsWorkTree = "code rewind requires a Git worktree";
inline constexpr std::string_view kNeedsFreeDisk = "insufficient free disk for a safe rewind (need \xE2\x89\xA5"
                                                   "2 GiB)";

} // namespace nimbrell::rewind
