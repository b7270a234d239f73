#include "engine/review/diff.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text/utf8.hpp"

namespace nimbrell::diff {

namespace {

constexpr std::array<std::string_view, 12> kHeaderPrefixes = {
    "diff --git", "index ",           "--- ",        "+++ ",      "new file mode", "deleted file mode", "old mode",
    "new mode",   "similarity index", "rename from", "rename to", "Binary files",
};

// An unsigned decimal with an optional leading '+'; anything else (empty, a lone sign, a non-digit,
// more than 64 bits) does not read.
std::optional<std::uint64_t> read_start(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What one "diff --git" section says about its file.
struct Section {
    std::string header_path;               // from the header line, when it can be read
    std::optional<std::string> renamed_to; // "rename to <path>"
    bool plus_seen = false;                // a "+++ " line names the file (or "/dev/null")
    bool deleted = false;
};

// The path of "a/<path> b/<path>" (the header of a file that kept its name); empty for a rename,
// a quoted name or anything else that cannot be split without guessing.
std::string header_path(std::string_view rest) {
    if (rest.size() < 7 || rest.size() % 2 == 0) return {};
    std::size_t const half = (rest.size() - 1) / 2;
    std::string_view const old_side = rest.substr(0, half);
    std::string_view const new_side = rest.substr(half + 1);
    if (rest[half] != ' ' || !old_side.starts_with("a/") || !new_side.starts_with("b/")) return {};
    if (old_side.substr(2) != new_side.substr(2)) return {};
    return std::string(new_side.substr(2));
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

bool is_header_line(std::string_view line) {
    return std::ranges::any_of(kHeaderPrefixes, [&](std::string_view prefix) { return line.starts_with(prefix); });
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_hunk_header(std::string_view line) {
    if (!line.starts_with("@@")) return std::nullopt;
    std::size_t const close = line.find("@@", 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view body = line.substr(2, close - 2);

    // Each side keeps the outcome of its last piece, success or failure.
    std::optional<std::optional<std::uint64_t>> old_start;
    std::optional<std::optional<std::uint64_t>> new_start;
    std::size_t at = 0;
    while (at < body.size()) {
        while (at < body.size() && is_space(body[at])) ++at;
        std::size_t end = at;
        while (end < body.size() && !is_space(body[end])) ++end;
        std::string_view const piece = body.substr(at, end - at);
        at = end;
        if (piece.empty()) continue;
        if (piece.front() != '-' && piece.front() != '+') continue;
        std::string_view number = piece.substr(1);
        number = number.substr(0, number.find(','));
        (piece.front() == '-' ? old_start : new_start) = read_start(number);
    }
    if (!old_start || !*old_start || !new_start || !*new_start) return std::nullopt;
    return std::pair{**old_start, **new_start};
}

std::string number_diff_lines(std::string_view diff) {
    std::string out;
    out.reserve(diff.size() + diff.size() / 8);
    std::uint64_t old_line = 0;
    std::uint64_t new_line = 0;
    bool in_hunk = false;
    auto numbered = [&](std::uint64_t number, std::string_view line) {
        out += std::to_string(number);
        out += ": ";
        out += line;
    };

    std::size_t start = 0;
    while (true) {
        std::size_t const feed = diff.find('\n', start);
        std::string_view const line =
            diff.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        if (is_header_line(line)) {
            out += line;
            in_hunk = false;
        } else if (line.starts_with("@@")) {
            if (auto const starts = parse_hunk_header(line)) {
                old_line = starts->first;
                new_line = starts->second;
                in_hunk = true;
            } else {
                in_hunk = false;
            }
            out += line;
        } else if (!in_hunk || line.empty()) {
            out += line;
        } else if (line.front() == '+') {
            numbered(new_line++, line);
        } else if (line.front() == '-') {
            numbered(old_line++, line);
        } else if (line.front() == '\\') {
            out += line;
        } else {
            numbered(new_line, line);
            ++old_line;
            ++new_line;
        }
        out += '\n';
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    // Every piece got a line feed; the last piece is what follows the input's last line feed.
    out.pop_back();
    return out;
}

std::vector<std::string> changed_files(std::string_view diff) {
    std::vector<std::string> files;
    auto add = [&](std::string_view path) {
        if (!path.empty() && std::ranges::find(files, path) == files.end()) files.emplace_back(path);
    };
    // A section without "+++ " (a rename without edits, a mode change, a binary file) still names
    // its file: "rename to" for a rename, else the git header, unless the section deletes it.
    Section section;
    auto close_section = [&] {
        if (!section.plus_seen && !section.deleted) add(section.renamed_to ? *section.renamed_to : section.header_path);
        section = Section{};
    };

    std::size_t start = 0;
    while (start < diff.size()) {
        std::size_t feed = diff.find('\n', start);
        if (feed == std::string_view::npos) feed = diff.size();
        std::string_view line = diff.substr(start, feed - start);
        start = feed + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("diff --git ")) {
            close_section();
            section.header_path = header_path(line.substr(11));
            continue;
        }
        if (line.starts_with("deleted file mode")) section.deleted = true;
        if (line.starts_with("rename to ")) section.renamed_to = std::string(line.substr(10));
        if (!line.starts_with("+++ ")) continue;
        section.plus_seen = true;
        std::string_view path = korvane::text::trim(line.substr(4));
        if (path == "/dev/null") continue;
        if (path.starts_with("b/")) path.remove_prefix(2);
        add(path);
    }
    close_section();
    return files;
}

} // namespace nimbrell::diff
