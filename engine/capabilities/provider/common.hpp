// What the three provider clients (OpenAI-compatible, Anthropic, Ollama) share: shaping the JSON
// message list of a request body (one leading system message, consecutive user messages folded
// together), dumping request bodies to disk for debugging, the texts a failed HTTP exchange shows
// the user, the model-name vision test, the excerpt rule for server texts, the end-of-stream flush
// of the think-tag splitter and the reasoning-replay test of the Anthropic client.
//
// Including this header also gives a client the retry policy, back-off, open budget and failure
// records (retry.hpp), the reasoning dialects and think-tag splitter (reasoning.hpp), the gateway
// headers (gateway.hpp), the two-language error texts (error_texts.hpp) and the diagnostic
// records (diagnostics.hpp).
//
// The clients build their request bodies as JSON values, whose objects keep their keys in
// ascending byte order, so every body lists its members sorted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/environment.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/error_texts.hpp"
#include "engine/capabilities/provider/gateway.hpp"
#include "engine/capabilities/provider/reasoning.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell {

namespace provider {

// Appends a system text to a message list: merged into a trailing system message (joined by a
// blank line when both are non-empty), else as a new system message.
void push_system_text(std::vector<korvane::json::Value>& messages, std::string_view text);

// Folds every run of consecutive plain user messages into its first one: string contents joined
// by a blank line, other contents as lists of parts, images appended.
[[nodiscard]] std::vector<korvane::json::Value>
merge_consecutive_user_messages(std::vector<korvane::json::Value> messages);

// A "content" value as content parts: a non-empty string gives one text part, an array is kept,
// anything else gives none.
[[nodiscard]] std::vector<korvane::json::Value> content_to_parts(korvane::json::Value content);

// An object with no keys but "role" ("user"), "content" (absent, null, string or array) and
// "images" (absent or array).
[[nodiscard]] bool is_plain_user_message(korvane::json::Value const& message);

// Writes the request body to "<seq>-<secs>.<nanos>-<label>.req.json" in `folder` when
// NIMBRELL_WIRE_DUMP is exactly "1" and a folder is given, as a new file with mode 0600 (it holds
// the whole conversation). Never fails and never throws; a failure only means no file. Request
// headers, where the key travels, are never dumped.
void wire_dump(std::optional<std::filesystem::path> const& folder, std::string_view label,
               korvane::json::Value const& body,
               korvane::http::EnvLookup const& env = korvane::http::process_environment());

// The text of a failed HTTP status: the moderation message when the text is one, the CodingPlan,
// unauthorised and balance texts for 403, 401 and 402, else "HTTP <status>: <text>".
[[nodiscard]] std::string account_error_text(std::uint16_t status, std::string_view text);

// The content-moderation message when `text` reports a moderation refusal.
[[nodiscard]] std::optional<std::string> content_filter_message(std::string_view text);

// Whether a model (by name) accepts images.
[[nodiscard]] bool model_supports_vision(std::string_view model);

// A text of at most 2048 bytes as it is; a longer one cut at a character boundary at or below byte
// 2048 with "…" appended.
[[nodiscard]] std::string cut_text_2048(std::string_view text);

// The events of what the splitter still holds: a text event and then a reasoning event, each only
// when not empty.
[[nodiscard]] std::vector<ProviderEvent> flush_think_buffer(ThinkSplitter& splitter);

// The end of a reply, once: the flushed splitter and a `Finish` (length set when the reply hit the
// output limit). Empty when `finished` is already set; sets it.
[[nodiscard]] std::vector<ProviderEvent> finish_stream(ThinkSplitter& splitter, bool length, bool& finished);

// A text set once: the first `set` keeps its text, later ones change nothing. Safe from any thread.
class SetOnceText {
public:
    SetOnceText() = default;
    SetOnceText(SetOnceText const&) = delete;
    SetOnceText& operator=(SetOnceText const&) = delete;
    // Stores `text` when nothing was stored before.
    void set(std::string text);
    // The stored text, empty while none.
    [[nodiscard]] std::string get() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> text_;
};

} // namespace provider

namespace anthropic {

// Whether a stored reasoning block is sent back to Anthropic: only when replay is on and the
// block's provider is exactly "anthropic".
[[nodiscard]] bool replays_reasoning_block(bool replay, ReasoningBlock const& block);

} // namespace anthropic
} // namespace nimbrell
