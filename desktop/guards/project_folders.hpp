// The project-folders note: for a project made of several folders, one System message that names
// each folder with its path and says which one is the primary task folder, so that the model
// resolves relative paths there and reads the other folders' own instructions itself. A project
// with a single folder gets no note.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/hook.hpp"

namespace korvane::project_folders {

// The start by which the note is recognised.
inline constexpr std::string_view kFoldersMarker = "## Project folders";

// One folder of a session's scope.
struct ScopeFolder {
    std::string name; // display name
    std::string path;
    bool include = true; // the session may reach it
    bool primary = false;
    friend bool operator==(ScopeFolder const&, ScopeFolder const&) = default;
};

// The note over the included folders, in their order; none with fewer than two.
[[nodiscard]] std::optional<std::string> multi_folder_note(std::span<ScopeFolder const> scope);

// Places the note: after the leading System messages in a new conversation; in a resumed one it
// replaces the note among the leading System messages, or is inserted after them.
void inject_note(std::vector<nimbrell::Message>& conversation, bool reuse_existing, std::string const& note);

// The hook, holding the note (none: it does nothing).
class ProjectFoldersHook final : public nimbrell::Hook {
public:
    explicit ProjectFoldersHook(std::optional<std::string> note) : note_(std::move(note)) {}

    async::Task<void> on_session_start(std::vector<nimbrell::Message>& conversation, bool reuse_existing) override;

private:
    std::optional<std::string> note_;
};

} // namespace korvane::project_folders
