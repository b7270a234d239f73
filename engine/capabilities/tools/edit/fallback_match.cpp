/*
 * Implements the whitespace-tolerant fallbacks for a fragment that does not occur literally.
 * line_window_replace normalises the lines of both texts with the given function and slides a
 * window over the file's lines. anchored_block_replace instead pins a block by its trimmed first
 * and last lines. Both pass the matched line ranges to rebuild, which splices in the new lines
 * through reindent_block and restores the final line feed and the "\r\n" style. A miss or any
 * ambiguity gives nullopt.
 */
#include "engine/capabilities/tools/edit/fallback_match.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/edit/edit_text.hpp"

namespace nimbrell::edit {

namespace {

using korvane::text::trim;

std::string trimmed_line(std::string_view line) {
    return std::string(trim(line));
}

// Only blanks and tabs are removed inside the line, so "f( a, b )" equals "f(a,b)" while other
// inner white space still counts.
std::string squeezed_line(std::string_view line) {
    std::string out;
    for (char const c : trim(line))
        if (c != ' ' && c != '\t') out += c;
    return out;
}

// `text` with the line ranges [start, end) of its lines replaced by the re-indented new lines,
// rebuilt as described in the header.
std::string rebuild(std::string_view text, std::vector<std::string_view> const& lines,
                    std::vector<std::pair<std::size_t, std::size_t>> const& ranges,
                    std::vector<std::string_view> const& new_lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    std::size_t next = 0;
    // The ranges must be ascending and disjoint, as both callers produce them. next jumps over
    // each range, so its old lines are dropped and the re-indented new lines take their place.
    for (auto const& [start, end] : ranges) {
        for (; next < start; ++next) out.emplace_back(lines[next]);
        for (std::string& line : reindent_block(new_lines, lines[start])) out.push_back(std::move(line));
        next = end;
    }
    for (; next < lines.size(); ++next) out.emplace_back(lines[next]);

    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i != 0) joined += '\n';
        joined += out[i];
    }
    // The file's final line feed is not one of its lines, so it is put back whenever the file had
    // one. Testing whether the joined text already ends with one would instead swallow a file's
    // trailing empty line ("a\n\n" would come back as "a\n").
    if (text.ends_with('\n')) joined += '\n';
    // split_lines already removed each carriage return before a line feed, so joined has bare line
    // feeds. One "\r\n" anywhere in the input makes every line end with it.
    if (text.find("\r\n") != std::string_view::npos) return convert_line_endings(joined, "\r\n");
    return joined;
}

template <class Normalise>
std::optional<Replacement> line_window_replace(std::string_view text, std::string_view old_string,
                                               std::string_view new_string, bool replace_all, Normalise normalise) {
    std::vector<std::string> wanted;
    std::size_t wanted_bytes = 0;
    for (std::string_view const line : split_lines(old_string)) {
        wanted.push_back(normalise(line));
        wanted_bytes += wanted.back().size();
    }
    // A blank or very short fragment would match almost anywhere.
    if (wanted_bytes < 10) return std::nullopt;

    std::vector<std::string_view> const lines = split_lines(text);
    if (wanted.size() > lines.size()) return std::nullopt;
    std::vector<std::string> normalised;
    normalised.reserve(lines.size());
    for (std::string_view const line : lines) normalised.push_back(normalise(line));

    std::vector<std::pair<std::size_t, std::size_t>> matches;
    for (std::size_t e = 0; e + wanted.size() <= lines.size();) {
        if (std::equal(wanted.begin(), wanted.end(), normalised.begin() + static_cast<std::ptrdiff_t>(e))) {
            matches.emplace_back(e, e + wanted.size());
            // Without replace_all, a second match leaves the intended place ambiguous, so nothing
            // is replaced. Jumping past the window keeps matches disjoint, as rebuild needs.
            if (matches.size() > 1 && !replace_all) return std::nullopt;
            e += wanted.size();
        } else {
            ++e;
        }
    }
    if (matches.empty()) return std::nullopt;
    return Replacement{rebuild(text, lines, matches, split_lines(new_string)), matches.size()};
}

} // namespace

std::optional<Replacement> fuzzy_whitespace_replace(std::string_view text, std::string_view old_string,
                                                    std::string_view new_string, bool replace_all) {
    return line_window_replace(text, old_string, new_string, replace_all, trimmed_line);
}

std::optional<Replacement> whitespace_insensitive_replace(std::string_view text, std::string_view old_string,
                                                          std::string_view new_string, bool replace_all) {
    return line_window_replace(text, old_string, new_string, replace_all, squeezed_line);
}

std::optional<std::string> anchored_block_replace(std::string_view text, std::string_view old_string,
                                                  std::string_view new_string) {
    std::vector<std::string_view> wanted = split_lines(old_string);
    // Fewer than three lines leave no middle to tolerate. The three-character minimum stops a lone
    // brace or an empty line from serving as an anchor.
    if (wanted.size() < 3) return std::nullopt;
    for (std::string_view& line : wanted) line = trim(line);
    std::string_view const first = wanted.front();
    std::string_view const last = wanted.back();
    if (korvane::text::count_scalars(first) < 3 || korvane::text::count_scalars(last) < 3) return std::nullopt;

    std::vector<std::string_view> const lines = split_lines(text);
    std::size_t const n = wanted.size();
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k + n <= lines.size(); ++k) {
        if (trim(lines[k]) != first || trim(lines[k + n - 1]) != last) continue;
        std::size_t differing = 0;
        // Counting stops at two because one differing middle line is the most allowed. With three
        // lines, the single middle line may differ entirely.
        for (std::size_t j = 1; j + 1 < n && differing < 2; ++j)
            if (trim(lines[k + j]) != wanted[j]) ++differing;
        if (differing > 1) continue;
        if (found) return std::nullopt; // two candidate blocks: refuse to guess
        found = k;
    }
    if (!found) return std::nullopt;
    return rebuild(text, lines, {{*found, *found + n}}, split_lines(new_string));
}

std::vector<std::string> reindent_block(std::vector<std::string_view> const& new_lines, std::string_view anchor) {
    // base is the leading character count of the first non-blank new line; every line's depth is
    // measured against it.
    std::size_t base = 0;
    for (std::string_view const line : new_lines) {
        if (!trim(line).empty()) {
            base = leading_whitespace_chars(line);
            break;
        }
    }
    // The anchor's indent is kept as bytes so its tabs are copied exactly; anchor_depth counts it
    // in characters.
    std::string_view const indent = anchor.substr(0, anchor.size() - korvane::text::trim_start(anchor).size());
    auto const anchor_depth = static_cast<std::ptrdiff_t>(korvane::text::count_scalars(indent));

    std::vector<std::string> out;
    out.reserve(new_lines.size());
    for (std::string_view const line : new_lines) {
        std::string_view const body = trim(line);
        if (body.empty()) {
            out.emplace_back();
            continue;
        }
        std::ptrdiff_t const r =
            static_cast<std::ptrdiff_t>(leading_whitespace_chars(line)) - static_cast<std::ptrdiff_t>(base);
        std::string prefixed;
        // Example: anchor "\t\t" with new lines "    a", "      b", "  c" gives base 4, then
        // "\t\ta", "\t\t  b", and for c (r = -2, depth 2, keep 0) plain "c".
        if (r >= 0) {
            prefixed.append(indent).append(static_cast<std::size_t>(r), ' ');
        } else {
            auto const keep = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, anchor_depth + r));
            prefixed.append(korvane::text::cut_chars(indent, keep));
        }
        prefixed.append(body);
        out.push_back(std::move(prefixed));
    }
    return out;
}

} // namespace nimbrell::edit
