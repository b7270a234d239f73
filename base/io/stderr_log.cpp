#include "base/io/stderr_log.hpp"

#include "base/io/fd.hpp"

#include <string>

#include <unistd.h>

namespace korvane::io {

void log_tagged(std::string_view tag, std::string_view text) noexcept {
    try {
        std::string line;
        line.reserve(tag.size() + text.size() + 4);
        line += '[';
        line += tag;
        line += "] ";
        line += text;
        line += '\n';
        (void)write_all(STDERR_FILENO, line);
    } catch (...) {
        // Only allocation can throw; a diagnostic line is not worth failing the caller for.
    }
}

} // namespace korvane::io
