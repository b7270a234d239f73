#include "base/json/depth_limit.hpp"

#include "base/json/text_scanner.hpp"

#include <algorithm>
#include <cstddef>

namespace korvane::json {

// A one-pass reader that counted skipped levels would stop at the 128th opening bracket unless an
// earlier failure stopped it first. So the limit is checked after the ordinary read: the first
// such bracket wins when it lies before the place the read failed, or anywhere when the read
// succeeded. Up to that place the text was well-formed, so counting brackets outside strings there
// is exact; what follows the failure is never looked at.
std::optional<ReadError> depth_failure(std::string_view text, ReadError const* failure) {
    // The offset just past the failure's place (its line starts after the line feeds before it,
    // and its column counts the bytes taken on that line); past the end when the read succeeded.
    std::size_t limit = text.size() + 1;
    if (failure != nullptr) {
        std::size_t line_start = 0;
        for (std::size_t line = 1; line < failure->line && line_start < text.size(); ++line) {
            std::size_t const feed = text.find('\n', line_start);
            line_start = feed == std::string_view::npos ? text.size() : feed + 1;
        }
        limit = std::min(text.size(), line_start + failure->column);
    }
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < limit && i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i; // the escaped byte is never the closing quote
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Placed at the bracket, as the reader places a failure at a byte not yet taken; a
            // failure the read placed at this same bracket was met first.
            if (++depth == TextScanner::max_depth && i + 1 < limit) {
                std::size_t const feed = text.rfind('\n', i);
                std::size_t const line_start = feed == std::string_view::npos ? 0 : feed + 1;
                auto const breaks =
                    std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
                return ReadError{"recursion limit exceeded", 1 + static_cast<std::size_t>(breaks), i + 1 - line_start};
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

} // namespace korvane::json
