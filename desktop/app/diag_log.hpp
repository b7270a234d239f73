// Diagnostic logs in "<desktop home>/logs": "startup.log", "exit.log", "webview.log",
// "webview-errors.log" and the like. Two writers: a capped one that keeps a file below its limit by
// dropping the older half (serialised across the process by one lock), and a timestamped one that
// restarts a file once it has grown over 128 KiB. No writer reports a failure: a lost log line
// must never stop the work that wrote it. Never pass a secret as the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::diag_log {

// The limit of the capped writer behind `append_line`.
inline constexpr std::uint64_t capped_limit = 8 * 1024 * 1024;
// A timestamped log larger than this is restarted before its next line.
inline constexpr std::uint64_t restart_limit = 128 * 1024;

// `time` in UTC as RFC 3339 with a numeric offset: "2026-03-01T08:09:10.25+00:00" keeps the
// shortest of 0, 3, 6 or 9 fraction digits that holds the time exactly.
[[nodiscard]] std::string format_time(std::chrono::system_clock::time_point time);

// "<home>/logs/<name>", creating the folder; none when it cannot be made.
[[nodiscard]] std::optional<std::filesystem::path> log_path(std::filesystem::path const& home, std::string_view name);

// Appends `text` as it is to `path`; first, when the file is larger than `limit`, keeps only what
// follows the first line break at or after its middle.
void append_capped(std::filesystem::path const& path, std::uint64_t limit, std::string_view text) noexcept;

// Appends `text` to the named log with the 8 MiB cap.
void append_line(std::filesystem::path const& home, std::string_view name, std::string_view text) noexcept;

// `text` made safe for one log line: the page sends these texts, and a line break or a terminal
// control in one would forge further lines. A backslash, CR and LF become a backslash followed by
// a backslash, "r" and "n"; other control bytes but the tab become a backslash, "x" and two
// hexadecimal digits.
[[nodiscard]] std::string escape_log_text(std::string_view text);

// Appends "<now> <message>\n" through `append_line`, the message escaped as above.
void append_webview_error(std::filesystem::path const& home, std::string_view name, std::string_view message) noexcept;

// Appends "<now> <text>\n" to the named log, restarting a file over 128 KiB.
void append_timestamped_line(std::filesystem::path const& home, std::string_view name, std::string_view text) noexcept;

} // namespace korvane::diag_log
