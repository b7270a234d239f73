/*
 * Builds and places a System note that lists a project's folders when at least two are included.
 * multi_folder_note collects the included folders in scope order and returns none below two.
 * inject_note puts the note after the leading System messages; for a resumed conversation it first
 * looks for an existing marked note among them. ProjectFoldersHook holds a note computed
 * beforehand and applies it at session start.
 */
#include "desktop/guards/project_folders.hpp"

#include "desktop/guards/context_messages.hpp"

namespace korvane::project_folders {

std::optional<std::string> multi_folder_note(std::span<ScopeFolder const> scope) {
    // These pointers point into `scope`, so they are only valid during this call.
    std::vector<ScopeFolder const*> included;
    for (auto const& folder : scope)
        if (folder.include) included.push_back(&folder);
    // Two folders with one excluded give a single included folder, and so no note.
    if (included.size() < 2) return std::nullopt;
    std::string note = std::string(kFoldersMarker) + "\n";
    // Each folder with `primary` set is labelled, so several can be; when none is set, no folder
    // is labelled.
    for (auto const* folder : included)
        note += "- " + folder->name + (folder->primary ? " (primary task folder)" : "") + ": " + folder->path + "\n";
    note += "\nResolve relative paths from the primary task folder; use absolute paths for the other folders.\n"
            "Only the primary folder's AGENTS.md / skills / MCP servers are loaded automatically. If another folder "
            "contains its own AGENTS.md or CLAUDE.md, read it yourself before editing files there.";
    return note;
}

void inject_note(std::vector<nimbrell::Message>& conversation, bool reuse_existing, std::string const& note) {
    if (reuse_existing) {
        // Only the leading System messages are searched. A result below `leading` means a marked
        // note was found there. A marked message after the dialogue has begun is left where it is.
        std::size_t const leading = context_messages::leading_system_end(conversation);
        std::size_t const at = context_messages::find_marked(conversation, kFoldersMarker, leading);
        if (at < leading) {
            conversation[at] = nimbrell::message::system_message(note);
            return;
        }
    }
    // Used for a new conversation, or for a resumed one with no note among its leading System
    // messages.
    context_messages::insert_after_leading_system(conversation, note);
}

async::Task<void> ProjectFoldersHook::on_session_start(std::vector<nimbrell::Message>& conversation,
                                                       bool reuse_existing) {
    // With no note (a single-folder project), the conversation is left untouched.
    if (note_) inject_note(conversation, reuse_existing, *note_);
    co_return;
}

} // namespace korvane::project_folders
