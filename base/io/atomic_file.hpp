// Whole-file replacement that never leaves a half-written target, and the reading side of the JSON
// stores. A write goes to "<name>.tmp" beside the target, is synced to disk and then renamed over
// the target, so after a crash or power cut the target holds either the old or the new content.
// A store file that fails to parse is moved aside to "<name>.corrupt" instead of being replaced,
// so that whatever the user had is still there to recover.
//
// Writes to one target through `write_file_atomic` must be serialised by the caller (every store has
// its own lock): the temporary name is fixed, so two writers of the same target at once would share
// it. `replace_file_atomic` can instead give each write a temporary of its own, and keep the mode
// of the file it replaces, for writers that are not serialised (the file tools).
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

// Replaces `path` with `bytes`. The temporary "<path>.tmp" is created afresh with exactly `mode`
// (whatever the umask) before any byte goes in, so a secret is never readable by others even
// briefly. A ".tmp" left by an earlier crash is discarded. On failure the target is untouched and
// no temporary is left, except that a failure to sync the folder after the rename is reported
// with the new content already in place (it may then not survive a power cut).
[[nodiscard]] std::expected<void, IoError> write_file_atomic(std::filesystem::path const& path, std::string_view bytes,
                                                             mode_t mode = default_file_mode);

// How `replace_file_atomic` makes the new file.
struct ReplaceOptions {
    // The new file's mode, set exactly whatever the umask. None: the mode (and, where the system
    // allows, the owner and group) of the regular file replaced, or for a new file the mode a plain
    // create gives (0666 narrowed by the umask).
    std::optional<mode_t> mode;
    // The temporary beside the target: "<name>.tmp", a stale one discarded first (writers
    // serialised by the caller); or, when set, a hidden name with a random part that no other
    // write picks.
    bool unique_temporary = false;
    // Whether a failure to sync the folder after the rename is reported (the new content is in
    // place then, but may not survive a power cut).
    bool report_folder_sync = true;
};

// Replaces `path` with `bytes` through a temporary that is synced and renamed over it. On failure
// the target is untouched and no temporary is left (but see `report_folder_sync`).
[[nodiscard]] std::expected<void, IoError> replace_file_atomic(std::filesystem::path const& path,
                                                               std::string_view bytes, ReplaceOptions const& options);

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
