#include "engine/capabilities/skills/skill_catalogue.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/text/utf8.hpp"

namespace nimbrell {

namespace fs = std::filesystem;

void SkillCatalogue::store(std::shared_ptr<SkillRecord const> record, bool command) {
    std::unique_lock const held(lock_);
    SkillMap& map = command ? commands_ : skills_;
    std::string name = record->name;
    map.insert_or_assign(std::move(name), std::move(record));
}

SkillMap SkillCatalogue::skills() const {
    std::shared_lock const held(lock_);
    return skills_;
}

SkillMap SkillCatalogue::commands() const {
    std::shared_lock const held(lock_);
    return commands_;
}

std::shared_ptr<SkillRecord const> SkillCatalogue::find(std::string_view name) const {
    std::shared_lock const held(lock_);
    auto const found = skills_.find(name);
    return found == skills_.end() ? nullptr : found->second;
}

namespace skill {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == '_';
}

bool is_separator(char c) {
    return c == '-' || c == '/';
}

// A skill name: letters, digits, "-", "/" and "_", no separator first, last or next to another.
std::optional<std::string> check_name(std::string name, std::string* error) {
    bool const chars_ok = !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
    if (!chars_ok) {
        if (error) *error = "invalid skill name '" + name + "'";
        return std::nullopt;
    }
    bool bad_position = is_separator(name.front()) || is_separator(name.back());
    for (std::size_t i = 1; i < name.size(); ++i)
        if (is_separator(name[i]) && is_separator(name[i - 1])) bad_position = true;
    if (bad_position) {
        if (error) *error = "skill name '" + name + "' has a bad slash/hyphen position";
        return std::nullopt;
    }
    return name;
}

// The value of a front-matter line: trimmed, then quotes removed at both ends.
std::string front_matter_value(std::string_view raw) {
    std::string_view value = korvane::text::trim(raw);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
}

std::optional<std::string> read_text(fs::path const& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + path.string();
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !korvane::text::is_valid_utf8(text)) {
        if (error) *error = path.string() + " is not UTF-8 text";
        return std::nullopt;
    }
    return text;
}

// The lines of `text` split at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t const feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

} // namespace

std::vector<fs::path> default_skill_roots(fs::path const& base, EngineFolder const& engine, fs::path const& project) {
    return {
        base / ".claude/commands",
        engine.path / "commands",
        base / ".claude/skills",
        base / ".agents/skills",
        engine.path / "skills",
        project / ".claude/commands",
        project / engine.name / "commands",
        project / ".claude/skills",
        project / ".agents/skills",
        project / engine.name / "skills",
    };
}

std::vector<std::string> list_items(std::string_view value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ' ' || value[i] == ',') {
            std::string_view const piece = korvane::text::trim(value.substr(start, i - start));
            if (!piece.empty()) items.emplace_back(piece);
            start = i + 1;
        }
    }
    return items;
}

std::optional<std::string_view> first_paragraph(std::string_view body) {
    while (true) {
        std::size_t const split = body.find("\n\n");
        std::string_view const piece = korvane::text::trim(body.substr(0, split));
        if (!piece.empty()) return piece;
        if (split == std::string_view::npos) return std::nullopt;
        body.remove_prefix(split + 2);
    }
}

std::optional<SkillRecord> parse_skill(std::string_view text, std::string default_name, std::string* error) {
    SkillRecord record;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string_view body = text;
    std::vector<std::string_view> const lines = lines_of(text);
    if (!lines.empty() && korvane::text::trim(lines.front()) == "---") {
        std::size_t offset = text.find('\n');
        offset = offset == std::string_view::npos ? text.size() : offset + 1;
        bool closed = false;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::string_view const line = lines[i];
            std::size_t const line_end = text.find('\n', offset);
            std::size_t const next = line_end == std::string_view::npos ? text.size() : line_end + 1;
            if (korvane::text::trim(line) == "---") {
                body = text.substr(next);
                closed = true;
                break;
            }
            offset = next;
            std::size_t const colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view const key = korvane::text::trim(line.substr(0, colon));
            std::string_view const value = line.substr(colon + 1);
            if (key == "name") {
                name = front_matter_value(value);
            } else if (key == "description") {
                description = front_matter_value(value);
            } else if (key == "allowed-tools") {
                record.allowed_tools = list_items(value);
            } else if (key == "user-invocable") {
                record.user_invocable = korvane::text::trim(value) != "false";
            }
        }
        // A front matter that never closes would swallow the whole file as settings.
        if (!closed) {
            if (error) *error = "front matter is not closed by a \"---\" line";
            return std::nullopt;
        }
    }
    std::optional<std::string> checked = check_name(name && !name->empty() ? *name : std::move(default_name), error);
    if (!checked) return std::nullopt;
    record.name = std::move(*checked);
    record.body = std::string(body);
    if (description && !description->empty()) {
        record.description = std::move(*description);
    } else if (std::optional<std::string_view> paragraph = first_paragraph(body)) {
        for (std::string_view line : lines_of(*paragraph)) {
            std::string_view const trimmed = korvane::text::trim(line);
            if (!record.description.empty()) record.description += ' ';
            record.description += trimmed;
        }
    }
    return record;
}

std::optional<SkillRecord> read_skill_folder(fs::path const& folder, fs::path const& skill_file, std::string* error) {
    std::string folder_name = folder.filename().string();
    if (!korvane::text::is_valid_utf8(folder_name)) {
        if (error) *error = "invalid directory name";
        return std::nullopt;
    }
    folder_name = korvane::text::ascii_lower(folder_name);
    std::replace(folder_name.begin(), folder_name.end(), '/', '-');
    std::optional<std::string> text = read_text(skill_file, error);
    if (!text) return std::nullopt;
    std::optional<SkillRecord> record = parse_skill(*text, std::move(folder_name), error);
    if (!record) return std::nullopt;
    record->location = folder;
    record->file = skill_file;
    return record;
}

std::optional<SkillRecord> read_command_file(fs::path const& file, std::string* error) {
    std::string stem = file.stem().string();
    if (!korvane::text::is_valid_utf8(stem)) {
        if (error) *error = "invalid file name";
        return std::nullopt;
    }
    std::optional<std::string> text = read_text(file, error);
    if (!text) return std::nullopt;
    std::optional<SkillRecord> record = parse_skill(*text, std::move(stem), error);
    if (!record) return std::nullopt;
    record->location = file.parent_path();
    record->file = file;
    return record;
}

void scan_skill_dir(SkillCatalogue& catalogue, fs::path const& folder, std::size_t depth, bool command_mode) {
    if (depth > max_scan_depth) return;
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    if (error && entries.empty()) return;
    std::sort(entries.begin(), entries.end(), [](fs::directory_entry const& a, fs::directory_entry const& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (fs::directory_entry const& entry : entries) {
        std::error_code kind_error;
        if (entry.is_regular_file(kind_error)) {
            if (depth != 0 || entry.path().extension() != ".md") continue;
            if (std::optional<SkillRecord> record = read_command_file(entry.path()))
                catalogue.store(std::make_shared<SkillRecord const>(std::move(*record)), command_mode);
            continue;
        }
        if (!entry.is_directory(kind_error)) continue;
        fs::path const skill_file = entry.path() / "SKILL.md";
        std::error_code file_error;
        if (fs::is_regular_file(skill_file, file_error)) {
            // A skill folder is not descended into: its sub-folders are its own material.
            if (std::optional<SkillRecord> record = read_skill_folder(entry.path(), skill_file))
                catalogue.store(std::make_shared<SkillRecord const>(std::move(*record)), false);
            continue;
        }
        scan_skill_dir(catalogue, entry.path(), depth + 1, command_mode);
    }
}

void scan_root(SkillCatalogue& catalogue, fs::path const& root) {
    fs::path name = root.filename();
    if (name.empty()) name = root.parent_path().filename();
    scan_skill_dir(catalogue, root, 0, name == "commands");
}

std::shared_ptr<SkillCatalogue> load_skill_roots(std::vector<fs::path> const& roots) {
    auto catalogue = std::make_shared<SkillCatalogue>();
    for (fs::path const& root : roots) scan_root(*catalogue, root);
    return catalogue;
}

std::size_t skill_count(SkillCatalogue const& catalogue) {
    return catalogue.skills().size();
}

} // namespace skill

namespace use_skill {

std::shared_ptr<SkillRecord const> resolve_skill(SkillCatalogue const& catalogue, std::string_view requested) {
    if (auto exact = catalogue.find(requested)) return exact;
    constexpr std::string_view prefix = "skills:";
    if (requested.size() > 6 && requested.starts_with(prefix)) {
        if (auto stripped = catalogue.find(requested.substr(prefix.size()))) return stripped;
    }
    if (requested.find(':') != std::string_view::npos) return nullptr;
    std::string const suffix = ":" + korvane::text::ascii_lower(requested);
    std::vector<std::shared_ptr<SkillRecord const>> matches;
    for (auto const& [name, record] : catalogue.skills())
        if (name.ends_with(suffix)) matches.push_back(record);
    if (matches.size() == 1) return matches.front();
    std::shared_ptr<SkillRecord const> invocable;
    std::size_t invocable_count = 0;
    for (auto const& record : matches) {
        if (!record->user_invocable) continue;
        invocable = record;
        ++invocable_count;
    }
    return invocable_count == 1 ? invocable : nullptr;
}

std::vector<std::shared_ptr<SkillRecord const>> list_skills_snapshot(SkillCatalogue const& catalogue) {
    std::vector<std::shared_ptr<SkillRecord const>> list;
    for (auto const& [name, record] : catalogue.skills()) list.push_back(record);
    return list;
}

} // namespace use_skill

namespace skills_registry {

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
}

} // namespace

bool name_matches_query(std::string_view query, std::string_view name) {
    if (query.empty() || name.empty()) return false;
    std::string const q = korvane::text::ascii_lower(query);
    std::string const n = korvane::text::ascii_lower(name);
    for (std::size_t at = q.find(n); at != std::string::npos; at = q.find(n, at + 1)) {
        bool const before_ok = at == 0 || !is_word_char(q[at - 1]);
        std::size_t const end = at + n.size();
        bool const after_ok = end == q.size() || !is_word_char(q[end]);
        if (before_ok && after_ok) return true;
    }
    return false;
}

} // namespace skills_registry
} // namespace nimbrell
