/*
 * Builds and places the memory System message. `read_memory_text` reads the user's file and then
 * each project file in list order, and `memory_text` formats their entries into sections and cuts
 * the result to the character limit. `place_memory` decides where the text goes, depending on
 * whether the conversation is new or resumed. `MemoryHook` does the reading on the blocking pool
 * and places the result once that finishes.
 */
#include "desktop/guards/memory_injection.hpp"

#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"
#include "desktop/guards/context_messages.hpp"
#include "engine/capabilities/memory/memory_store.hpp"

namespace korvane::hooks {

std::string memory_text(std::vector<std::string> const& global, std::vector<std::string> const& project,
                        std::string_view project_name) {
    // An empty result means "no memory". `place_memory` adds nothing for it and removes an
    // existing message.
    if (global.empty() && project.empty()) return {};
    std::string out(kMemoryMarker);
    out.append("\nThe user has asked you to remember these facts and preferences:\n");
    // A section whose list is empty is left out entirely: project entries only give no `[Global]`
    // heading.
    if (!global.empty()) {
        out += "\n[Global]\n";
        for (auto const& entry : global) out += "- " + entry + "\n";
    }
    if (!project.empty()) {
        out += "\n[Project: " + std::string(project_name) + "]\n";
        for (auto const& entry : project) out += "- " + entry + "\n";
    }
    // The check counts Unicode scalars, not bytes, and the marker and header lines are part of
    // that count. The note is added after the cut, so a cut text is longer than 4000 characters by
    // the length of the note.
    if (text::count_scalars(out) > kMemoryTextLimit) {
        out = std::string(text::cut_chars(out, kMemoryTextLimit));
        out += "\n[...truncated, open Settings > Memory to review]";
    }
    return out;
}

std::string read_memory_text(memory_prompt::MemoryLocations const& locations) {
    auto const global = nimbrell::memory_store::read_entries(nimbrell::MemoryStore{locations.user_file.path, false});
    std::vector<std::string> project;
    // The entries of all project files are joined, in the order of `project_files`, under one
    // project heading.
    for (auto const& file : locations.project_files) {
        auto entries = nimbrell::memory_store::read_entries(nimbrell::MemoryStore{file.path, false});
        project.insert(project.end(), entries.begin(), entries.end());
    }
    return memory_text(global, project, locations.project_name);
}

void place_memory(std::vector<nimbrell::Message>& conversation, bool reuse_existing, std::string text) {
    // In a new conversation the memory message goes at the end, after any user message, not after
    // the leading System messages.
    if (!reuse_existing) {
        if (!text.empty()) conversation.push_back(nimbrell::message::system_message(std::move(text)));
        return;
    }
    // The result is the conversation's size when no marked message is found, so any smaller index
    // is the existing memory message.
    std::size_t const at = context_messages::find_marked(conversation, kMemoryMarker, conversation.size());
    if (at < conversation.size()) {
        if (text.empty())
            conversation.erase(conversation.begin() + static_cast<std::ptrdiff_t>(at));
        else
            conversation[at].text = std::move(text);
        return;
    }
    // This is only reached when a resumed conversation had no memory message yet.
    if (!text.empty()) context_messages::insert_after_leading_system(conversation, std::move(text));
}

async::Task<void> MemoryHook::on_session_start(std::vector<nimbrell::Message>& conversation, bool reuse_existing) {
    // The lambda holds its own copy of the locations, so the blocking read does not refer to the
    // hook's member.
    auto read = [locations = locations_] { return read_memory_text(locations); };
    // The conversation is changed only after the read has finished on the blocking pool.
    std::string text = co_await runtime_->run_blocking(std::move(read));
    place_memory(conversation, reuse_existing, std::move(text));
}

} // namespace korvane::hooks
