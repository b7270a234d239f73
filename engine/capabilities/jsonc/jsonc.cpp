#include "engine/capabilities/jsonc/jsonc.hpp"

#include "base/text/utf8.hpp"

namespace nimbrell::jsonc {

std::string strip_comments(std::string_view text) {
    std::string out(text.size(), ' ');
    std::size_t const n = text.size();
    std::size_t i = 0;
    bool in_string = false;
    while (i < n) {
        char const c = text[i];
        if (in_string) {
            out[i] = c;
            if (c == '\\' && i + 1 < n) {
                // The escaped byte never ends the string: \" and \\ are both handled.
                out[i + 1] = text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            out[i++] = c;
            in_string = true;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            // The closing pair is searched from the byte after the opening asterisk, so "/*/" does
            // not close itself while "/**/" is a whole comment. `out` is already spaces.
            i += 2;
            while (i < n) {
                if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
                    i += 2;
                    break;
                }
                if (text[i] == '\n') out[i] = '\n';
                ++i;
            }
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            // Up to the line feed, which stays as ordinary text; a carriage return before it
            // belongs to the comment.
            while (i < n && text[i] != '\n') ++i;
        } else {
            out[i++] = c;
        }
    }
    // Blanking replaces whole bytes with ASCII, so valid input always gives valid output; an
    // invalid result can only come from invalid input, which is handed back as it was.
    if (!korvane::text::is_valid_utf8(out)) return std::string(text);
    return out;
}

} // namespace nimbrell::jsonc
