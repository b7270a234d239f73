/*
 * Builds a text snapshot of a project root and keeps it as one marked System message.
 * snapshot_text lists the root through workspace_overview and returns none if listing fails.
 * Otherwise it joins a header, a project-type line, the top-level entries line, short summaries of
 * the first folders and the head of a README. place_snapshot upserts the text by its marker.
 * ProjectSnapshotHook runs the blocking scan on the runtime's blocking pool and places the result.
 */
#include "desktop/guards/project_snapshot.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"
#include "desktop/guards/context_messages.hpp"
#include "desktop/runtime/workspace_overview.hpp"

namespace korvane::hooks {
namespace {

// At most 50 top-level entries are listed by name. The rest are only counted by entries_line.
constexpr std::size_t kTopLevelShown = 50;
constexpr std::size_t kFoldersDescribed = 12;
// 4,800 bytes are 1,200 four-byte UTF-8 characters, so the read holds enough for the
// 1,200-character cut.
constexpr std::size_t kReadmeBytes = 4800;
constexpr std::size_t kReadmeChars = 1200;

// Top-level files and the kind of project each suggests, in the order the labels are listed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kProjectTypes = {{
    {"package.json", "Node/JS"},
    {"pnpm-workspace.yaml", "pnpm workspace"},
    {"tsconfig.json", "TypeScript"},
    {"Cargo.toml", "Rust"},
    {"go.mod", "Go"},
    {"pyproject.toml", "Python"},
    {"requirements.txt", "Python"},
    {"pom.xml", "Java/Maven"},
    {"build.gradle", "Java/Gradle"},
    {"Gemfile", "Ruby"},
    {"composer.json", "PHP"},
    {"CMakeLists.txt", "C/C++/CMake"},
    {"Dockerfile", "Docker"},
    {"index.html", "static web"},
}};

using workspace_overview::OverviewEntry;

// Matches files only, by exact case-sensitive name. A folder called package.json does not count.
bool has_file(std::vector<OverviewEntry> const& entries, std::string_view name) {
    return std::any_of(entries.begin(), entries.end(),
                       [name](OverviewEntry const& e) { return !e.folder && e.name == name; });
}

// Labels are kept in table order without repeats. requirements.txt and pyproject.toml both give
// "Python", which is listed once, at the first table entry found.
std::string project_type_line(std::vector<OverviewEntry> const& entries) {
    std::vector<std::string_view> labels;
    for (auto const& [file, label] : kProjectTypes) {
        if (!has_file(entries, file)) continue;
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
    // With no known file, the whole line is left out rather than printed empty.
    if (labels.empty()) return {};
    std::string line = "Project type: ";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) line += ", ";
        line += labels[i];
    }
    return line + "\n";
}

// Folders are described in the order list_entries gives. With 14 folders d10 to d23, only d10 to
// d21 are summarised.
std::string folders_section(std::filesystem::path const& root, std::vector<OverviewEntry> const& entries) {
    std::vector<std::string> lines;
    for (auto const& entry : entries) {
        if (lines.size() == kFoldersDescribed) break;
        if (!entry.folder) continue;
        lines.push_back("  " + entry.name + "/: " + workspace_overview::summarize_dir(root / entry.name));
    }
    if (lines.empty()) return {};
    // The leading "\n" ends the entries line, which is built without a newline. The same holds for
    // the README section.
    std::string section = "\nInside top-level directories:\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) section += "\n";
        section += lines[i];
    }
    return section;
}

// The first file whose lower-cased name starts with "readme" is used. A folder named README is
// skipped.
std::string readme_section(std::filesystem::path const& root, std::vector<OverviewEntry> const& entries) {
    auto const readme = std::find_if(entries.begin(), entries.end(), [](OverviewEntry const& e) {
        return !e.folder && text::ascii_lower(e.name).starts_with("readme");
    });
    if (readme == entries.end()) return {};
    std::ifstream in(root / readme->name, std::ios::binary);
    // If the README cannot be opened, the section is dropped and no error is raised.
    if (!in) return {};
    std::string bytes(kReadmeBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // gcount is what was actually read, so a file shorter than 4,800 bytes keeps only its own
    // bytes.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // Invalid bytes are replaced, the text is cut to 1,200 characters, and then it is trimmed. A
    // file of blanks only yields an empty head and no section.
    std::string const decoded = text::lossy_utf8(bytes);
    std::string_view const head = text::trim(text::cut_chars(decoded, kReadmeChars));
    if (head.empty()) return {};
    return "\nREADME (head):\n" + std::string(head);
}

} // namespace

std::optional<std::string> snapshot_text(std::filesystem::path const& root) {
    auto const entries = workspace_overview::list_entries(root);
    if (!entries) return std::nullopt;
    // The header is always present. A root that lists with no entries still gives a snapshot.
    return "=== PROJECT SNAPSHOT — auto-scanned once at session start; this is a snapshot, read files for "
           "live/full detail ===\n" +
           project_type_line(*entries) +
           "Top-level entries: " + workspace_overview::entries_line(*entries, kTopLevelShown) +
           folders_section(root, *entries) + readme_section(root, *entries);
}

void place_snapshot(std::vector<nimbrell::Message>& conversation, std::string text) {
    // Keyed by the marker, so a resumed session replaces its snapshot instead of adding another.
    context_messages::upsert_marked(conversation, kSnapshotMarker, std::move(text));
}

// reuse_existing is ignored because the upsert already handles both new and resumed conversations.
async::Task<void> ProjectSnapshotHook::on_session_start(std::vector<nimbrell::Message>& conversation, bool) {
    // The root is captured by value, so the blocking task uses its own copy of the path.
    auto scan = [root = root_] { return snapshot_text(root); };
    std::optional<std::string> text = co_await runtime_->run_blocking(std::move(scan));
    // A root that cannot be listed leaves the conversation unchanged.
    if (text) place_snapshot(conversation, std::move(*text));
}

} // namespace korvane::hooks
