/*
 * Implements the text helpers declared alongside: line splitting, non-overlapping fragment search
 * and replacement, line-ending conversion and indentation measurement. Each is one left-to-right
 * pass over a string_view with no shared state, so they may be called in any order. The views
 * split_lines returns stay valid only while the caller's text does.
 */
#include "engine/capabilities/tools/edit/edit_text.hpp"

#include "base/text/utf8.hpp"

namespace nimbrell::edit {

std::vector<std::string_view> split_lines(std::string_view text) {
    // The largest size_t acts as an unlimited line count, since the loop can never collect that
    // many lines.
    return split_lines(text, static_cast<std::size_t>(-1));
}

std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size() && lines.size() < max_lines) {
        std::size_t const feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = feed;
        // Checking end > start keeps an empty line from reading before its own start. Only a
        // carriage return directly before the feed is dropped, so "a\r\r\nb" yields "a\r" and "b".
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = feed + 1;
    }
    return lines;
}

std::size_t count_occurrences(std::string_view text, std::string_view fragment) {
    if (fragment.empty()) return 0;
    std::size_t count = 0;
    // Resuming the search just past each hit keeps matches from overlapping: in "aaaa" the hits
    // for "aa" are at 0 and 2, giving 2.
    for (std::size_t at = text.find(fragment); at != std::string_view::npos;
         at = text.find(fragment, at + fragment.size()))
        ++count;
    return count;
}

std::string replace_occurrences(std::string_view text, std::string_view fragment, std::string_view replacement,
                                bool all) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    // An empty fragment ends the loop at once, so the text comes back unchanged. The search
    // continues in the input from done, so an inserted replacement is never searched again.
    for (std::size_t at = text.find(fragment); at != std::string_view::npos && !fragment.empty();
         at = text.find(fragment, done)) {
        out.append(text.substr(done, at - done)).append(replacement);
        done = at + fragment.size();
        if (!all) break;
    }
    out.append(text.substr(done));
    return out;
}

std::string convert_line_endings(std::string_view text, std::string_view line_ending) {
    bool const crlf = line_ending == "\r\n";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue; // the line feed that follows is written below
        if (c == '\n' && crlf) out += '\r';
        out += c;
    }
    return out;
}

std::size_t leading_whitespace_chars(std::string_view line) {
    std::string_view const rest = korvane::text::trim_start(line);
    return korvane::text::count_scalars(line.substr(0, line.size() - rest.size()));
}

} // namespace nimbrell::edit
