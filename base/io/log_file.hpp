// The common log-file writer behind "startup.log", "exit.log", "webview.log" and "updater.log".
// Each call appends one line "<time> <text>\n", the time in RFC 3339 UTC with milliseconds
// ("2026-12-15T20:08:36.123Z"). A file that has grown past 128 KiB is emptied before the next line
// so logs never grow without bound. Logging must never fail its caller: nothing here throws, and
// a failure only shows in the returned bool. Never pass file contents or secrets as the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::io {

// A log file larger than this many bytes is emptied before the next line is written.
inline constexpr std::uint64_t log_file_limit = 128 * 1024;

// `time` as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; the milliseconds are truncated, not rounded.
[[nodiscard]] std::string format_log_time(std::chrono::system_clock::time_point time);

// Appends "<now> <text>\n" to `path`, creating its folder if needed; false when that failed.
bool append_log_line(std::filesystem::path const& path, std::string_view text) noexcept;

// The same stamped with `now` instead of the system clock, so tests can fix the time.
bool append_log_line(std::filesystem::path const& path, std::string_view text,
                     std::chrono::system_clock::time_point now) noexcept;

} // namespace korvane::io
