// The memory message: the facts and preferences the user asked the agent to remember, from the
// user's memory file in the engine home and the project's memory files, put into the conversation
// as one System message when the session starts. A resumed session gets the message refreshed in
// its place (or removed once the memory is empty), so that edits made between sessions count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/runtime/memory_prompt.hpp"
#include "engine/kernel/hook.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::hooks {

// The start by which the memory message is recognised.
inline constexpr std::string_view kMemoryMarker = "=== MEMORY ===";
// The most characters of memory text the model is shown.
inline constexpr std::size_t kMemoryTextLimit = 4000;

// The message text for the entries (empty when both lists are empty), cut to the limit with a note
// that points to the settings.
[[nodiscard]] std::string memory_text(std::vector<std::string> const& global, std::vector<std::string> const& project,
                                      std::string_view project_name);

// The text of the memory files as they are now (blocking reads; missing files hold nothing).
[[nodiscard]] std::string read_memory_text(memory_prompt::MemoryLocations const& locations);

// Places `text`: appended at the end of a new conversation; in a resumed one the earlier memory
// message takes the new text, or goes when the text is empty, and a first one is inserted after the
// leading System messages.
void place_memory(std::vector<nimbrell::Message>& conversation, bool reuse_existing, std::string text);

// The hook, holding where the session's memories live. The files are read on the blocking pool.
class MemoryHook final : public nimbrell::Hook {
public:
    MemoryHook(async::Runtime& runtime, memory_prompt::MemoryLocations locations)
        : runtime_(&runtime), locations_(std::move(locations)) {}

    async::Task<void> on_session_start(std::vector<nimbrell::Message>& conversation, bool reuse_existing) override;

private:
    async::Runtime* runtime_;
    memory_prompt::MemoryLocations locations_;
};

} // namespace korvane::hooks
