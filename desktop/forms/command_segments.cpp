/*
 * Cuts a shell command line into segments by recursion over four separator levels. A piece is cut
 * at the current level's separators, and each part is cut again at the next level. Past the last
 * level, the part is appended in text order. The results are views into the caller's text, which
 * must outlive them; trimmed, any and count all start from segments.
 */
#include "desktop/forms/command_segments.hpp"

#include "base/text/utf8.hpp"

#include <array>

namespace korvane::command_segments {

namespace {

// Cuts every piece of `pieces` at each separator of `level` and onwards.
void cut(std::string_view piece, std::size_t level, std::vector<std::string_view>& out) {
    // Row order is precedence. "||" is cut one level before "|", so a double pipe is one cut
    // rather than two cuts around an empty piece. An empty entry never matches.
    static constexpr std::array<std::array<std::string_view, 2>, 4> separators{{
        {"\n", ";"},
        {"&&", ""},
        {"||", ""},
        {"|", ""},
    }};
    if (level == separators.size()) {
        out.push_back(piece);
        return;
    }
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < piece.size()) {
        std::size_t length = 0;
        for (std::string_view const separator : separators[level])
            if (!separator.empty() && piece.substr(at).starts_with(separator)) length = separator.size();
        if (length == 0) {
            ++at;
            continue;
        }
        cut(piece.substr(start, at - start), level + 1, out);
        at += length;
        start = at;
    }
    // The part after the last separator is always emitted, so a trailing ";" yields an empty last
    // segment.
    cut(piece.substr(start), level + 1, out);
}

} // namespace

std::vector<std::string_view> segments(std::string_view command) {
    std::vector<std::string_view> out;
    cut(command, 0, out);
    return out;
}

std::vector<std::string_view> trimmed(std::string_view command) {
    std::vector<std::string_view> out;
    for (std::string_view const segment : segments(command))
        if (std::string_view const t = text::trim(segment); !t.empty()) out.push_back(t);
    return out;
}

bool any(std::string_view command, std::function<bool(std::string_view)> const& test) {
    for (std::string_view const segment : segments(command))
        if (test(segment)) return true;
    return false;
}

std::size_t count(std::string_view command) {
    return trimmed(command).size();
}

} // namespace korvane::command_segments
