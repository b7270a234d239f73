// Whole-file replacement that never leaves a half-written target, and the reading side of the JSON
// stores. A write goes to a temporary beside the target, is synced to disk and then renamed over
// the target, so after a crash or power cut the target holds either the old or the new content.
// A store file that fails to parse is moved aside to "<name>.corrupt" instead of being replaced,
// so that whatever the user had is still there to recover.
//
// With the fixed temporary "<name>.tmp", writes to one target must be serialised by the caller
// (every store has its own lock), since two writers at once would share it; a unique temporary
// lifts that (the last rename wins).
#pragma once

#include "base/io/io_error.hpp"
#include "base/json/value.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace korvane::io {

// Mode of ordinary files.
inline constexpr mode_t default_file_mode = 0644;
// Mode of files that hold keys or tokens: readable by their owner only.
inline constexpr mode_t secret_file_mode = 0600;

// How write_file_atomic makes the new file. The defaults suit the stores: an exact mode and the
// fixed temporary "<path>.tmp".
struct ReplaceOptions {
    // Mode of the new file.
    mode_t mode = default_file_mode;
    // Whether the umask narrows `mode`, as it would for a plain create (files of the user's own);
    // otherwise the mode is exact whatever the umask, so a secret is never readable by others.
    bool apply_umask = false;
    // Whether an existing regular target keeps its mode, and its owner and group where the system
    // allows (the owner only for root, the group when we belong to it), instead of taking `mode`.
    bool keep_existing_mode = false;
    // Whether the temporary gets a hidden random name beside the target ("." + name + "." + 16
    // hex digits + ".tmp", the name cut to stay within the file-name limit) instead of
    // "<path>.tmp": for folders of the user's own, where "<name>.tmp" may be a file of theirs, and
    // for targets that several writers may replace at once.
    bool unique_temporary = false;
};

// Replaces `path` with `bytes`. The temporary is created afresh (O_EXCL, not through a link) and
// gets its mode before any byte goes in, so a secret is never readable by others even briefly; a
// fixed "<path>.tmp" left by an earlier crash is discarded first. The file is synced before the
// rename and the folder after it. On failure the target is untouched and no temporary is left,
// except that a failure to sync the folder after the rename is reported with the new content
// already in place (it may then not survive a power cut).
[[nodiscard]] std::expected<void, IoError> write_file_atomic(std::filesystem::path const& path, std::string_view bytes,
                                                             ReplaceOptions const& options);

// The same with an exact `mode` and the fixed temporary "<path>.tmp".
[[nodiscard]] std::expected<void, IoError> write_file_atomic(std::filesystem::path const& path, std::string_view bytes,
                                                             mode_t mode = default_file_mode);

// How write_json_atomic lays out a value.
enum class JsonStyle {
    Compact, // one line, no spaces
    Pretty,  // two-space indentation
};

// Replaces `path` with the JSON text the caller has already made (compact or pretty as it chose).
[[nodiscard]] std::expected<void, IoError>
write_json_atomic(std::filesystem::path const& path, std::string_view json_text, mode_t mode = default_file_mode);

// Replaces `path` with `value` written in `style`. A string that is not valid UTF-8 cannot be
// written as JSON and fails with EINVAL before the disk is touched.
[[nodiscard]] std::expected<void, IoError> write_json_atomic(std::filesystem::path const& path,
                                                             json::Value const& value, JsonStyle style,
                                                             mode_t mode = default_file_mode);

// The whole content of `path`. A missing file gives an error whose not_found() is true.
[[nodiscard]] std::expected<std::string, IoError> read_file(std::filesystem::path const& path);

// Renames "<name>.json" to "<name>.json.corrupt", replacing an older one; returns the new path.
[[nodiscard]] std::expected<std::filesystem::path, IoError> move_aside_corrupt(std::filesystem::path const& path);

// What load_json_store found.
struct JsonStoreLoad {
    // The parsed content; empty when the file was missing or failed to parse.
    std::optional<json::Value> value;
    // Where a file that failed to parse was moved; empty otherwise.
    std::optional<std::filesystem::path> moved_aside_to;
    // The parser's reason, when the file was moved aside.
    std::string parse_error;

    // Whether there was no file: a store that has never been written.
    [[nodiscard]] bool missing() const noexcept { return !value && !moved_aside_to; }
    // Whether the file failed to parse and was moved aside.
    [[nodiscard]] bool corrupt() const noexcept { return moved_aside_to.has_value(); }
};

// Reads and parses a JSON store. A missing file gives an empty result; a file that fails to
// parse is moved aside first and the result says where (the owner decides whether to start
// empty). When reading fails for another reason, or a corrupt file cannot be moved aside, the
// error comes back and the file stays where it is: the owner must then not write an empty store
// over it.
[[nodiscard]] std::expected<JsonStoreLoad, IoError> load_json_store(std::filesystem::path const& path);

} // namespace korvane::io
