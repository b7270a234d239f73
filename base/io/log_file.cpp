#include "base/io/log_file.hpp"

#include "base/io/fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace korvane::io {

std::string format_log_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, not a cast: a cast rounds toward zero and would misplace times before 1970.
    auto const ms = floor<milliseconds>(time);
    auto const day = floor<days>(ms);
    year_month_day const date{day};
    hh_mm_ss const clock{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

bool append_log_line(std::filesystem::path const& path, std::string_view text) noexcept {
    return append_log_line(path, text, std::chrono::system_clock::now());
}

bool append_log_line(std::filesystem::path const& path, std::string_view text,
                     std::chrono::system_clock::time_point now) noexcept {
    try {
        if (auto const folder = path.parent_path(); !folder.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) return false;
        }

        std::string line = format_log_time(now);
        line += ' ';
        line += text;
        line += '\n';

        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!fd.valid()) return false;

        // The size check and the truncation must not straddle another appender's line, or that line
        // would be emptied away right after it was written. The lock spans this process's threads
        // (each call has its own open file) and other processes; it is released by the close. If
        // locking is not possible the line is still written, at worst racing a truncation.
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return false;
        if (static_cast<std::uint64_t>(st.st_size) > log_file_limit && ::ftruncate(fd.get(), 0) != 0) return false;

        // One write with O_APPEND puts the whole line at the end at once.
        if (write_all(fd.get(), line) != 0) return false;
        return fd.close() == 0;
    } catch (...) {
        // Only allocation can throw here; a log line is not worth failing the caller for.
        return false;
    }
}

} // namespace korvane::io
