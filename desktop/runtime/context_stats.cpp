/*
 * Counts the tokens of chat messages and tool definitions per model family, and reports before
 * each request how its context splits into system, sent, reasoning and tool-definition tokens.
 * model_family picks the family from the model name. count_tokens first looks up a hash-keyed
 * cache; on a miss it counts with the family's process-wide tokenizer or falls back to a quarter
 * of the byte length. estimate_message_tokens adds fixed overheads per message, image, tool result
 * and tool call. TokenCounter and CounterState each keep their own cache behind their own mutex,
 * and CounterState sends its totals as "agent-context-stats" through the emitter.
 */
#include "desktop/runtime/context_stats.hpp"

#include "base/ids/sip_hash.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "base/io/stderr_log.hpp"
#include "desktop/forms/host_predicates.hpp"
#include "desktop/runtime/tokenizer.hpp"
#include "desktop/runtime/tokenizer_definitions.hpp"

namespace korvane::context_stats {
namespace {

using nimbrell::Message;
using nimbrell::Role;

// Fixed overheads used only for the tokenizer families; the other family takes the engine's own
// estimate.
constexpr std::uint64_t kTokensPerImage = 1'600;
constexpr std::uint64_t kTokensPerMessage = 4;
constexpr std::uint64_t kToolResultOverhead = 10;
constexpr std::uint64_t kTokensPerToolCall = 20;

// Clamps instead of cutting the high bits: 2^32 + 5 becomes 4294967295, not 5.
std::uint32_t saturate_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::string_view family_label(ModelFamily family) {
    // Used only in the load warning, and only glm and deepseek reach it from count_tokens.
    return family == ModelFamily::glm ? "GLM" : "DeepSeek";
}

// The definition of a family, when this executable carries one.
std::optional<std::string_view> family_definition(ModelFamily family) {
    // Only DeepSeek has a definition, so GLM always ends in the byte-quarter fallback.
    if (family == ModelFamily::deepseek) return tokenizer::deepseek_definition();
    return std::nullopt;
}

// The family's tokenizer, made on first use and kept for the life of the process (shared by every
// session: a definition is megabytes of JSON, parsed once). None when the definition does not
// load; the warning about it is printed once.
tokenizer::Tokenizer const* family_tokenizer(ModelFamily family) {
    struct Slot {
        std::once_flag made;
        std::unique_ptr<tokenizer::Tokenizer> tokenizer;
    };
    // Two slots indexed by the enum value, glm 0 and deepseek 1. The other family (2) must never
    // reach this function.
    static std::array<Slot, 2> slots;
    Slot& slot = slots[static_cast<std::size_t>(family)];
    // Callers under different sessions' locks can arrive at once, and call_once still loads each
    // slot at most once. A failed load leaves the pointer null for the rest of the process.
    std::call_once(slot.made, [&] {
        std::expected<std::unique_ptr<tokenizer::Tokenizer>, std::string> loaded =
            std::unexpected(std::string("this build carries no definition for the family"));
        if (auto const definition = family_definition(family)) loaded = tokenizer::Tokenizer::load(*definition);
        if (!loaded) {
            io::log_tagged("context-stats", "warn: " + std::string(family_label(family)) +
                                                " tokenizer 资产解析失败，计数降级 len/4 估算：" + loaded.error());
            return;
        }
        slot.tokenizer = std::move(*loaded);
    });
    return slot.tokenizer.get();
}

// The estimate of a reasoning text that stays out of the sent tokens.
std::uint32_t reasoning_count(TokenCache& cache, ModelFamily family, std::string_view reasoning) {
    // The other family skips the cache and takes bytes / 4, so "abc" counts 0.
    if (family == ModelFamily::other) return saturate_u32(reasoning.size() / 4);
    return count_tokens(cache, family, reasoning);
}

} // namespace

ModelFamily model_family(std::string_view model_name) {
    // Lower-casing is Unicode-aware, so a Kelvin sign counts as "k". "glm" is checked first, so a
    // name holding both "glm" and "deepseek" is GLM.
    std::string const lower = session_continuity::unicode_lower(model_name);
    if (lower.find("glm") != std::string::npos) return ModelFamily::glm;
    if (lower.find("deepseek") != std::string::npos) return ModelFamily::deepseek;
    return ModelFamily::other;
}

std::uint64_t cache_key(ModelFamily family, std::string_view text) {
    ids::SipHasher13 hasher;
    // The leading family byte gives the same text a different key in each family, and the trailing
    // 0xFF byte closes the text in the hashed stream.
    char const family_byte = static_cast<char>(family);
    hasher.write({&family_byte, 1});
    hasher.write(text);
    hasher.write("\xff");
    return hasher.finish();
}

std::uint32_t count_tokens(TokenCache& cache, ModelFamily family, std::string_view text) {
    std::uint64_t const key = cache_key(family, text);
    // A hit returns whatever count is stored under the key, without recounting.
    if (auto it = cache.counts.find(key); it != cache.counts.end()) return it->second;

    // The byte-quarter default is kept for the other family, when no tokenizer loaded, or when
    // encoding fails. For example, 7 bytes count 1.
    std::uint32_t count = saturate_u32(text.size() / 4);
    if (family != ModelFamily::other) {
        if (auto const* tokenizer = family_tokenizer(family)) {
            auto encoded = tokenizer->count(text);
            if (encoded) {
                count = saturate_u32(*encoded);
            } else {
                io::log_tagged("context-stats", "warn: tokenizer 编码失败，该段降级 len/4：" + encoded.error());
            }
        }
    }

    // Emptied whole rather than aged entry by entry: no bookkeeping per entry (the storage stays).
    if (!cache.counts.empty() && cache.counts.size() >= cache.limit) cache.counts.clear();
    cache.counts.emplace(key, count);
    return count;
}

std::uint32_t estimate_message_tokens(Message const& message, ModelFamily family, TokenCache& cache) {
    // The other family uses the engine's estimate and leaves the cache untouched.
    if (family == ModelFamily::other) return nimbrell::message::estimate_message_tokens(message);

    // 64-bit sums, then saturation: a wrapped estimate would make a huge message look small.
    std::uint64_t d = count_tokens(cache, family, message.text);
    // A message with images returns here and ignores the tool-result overhead, tool calls and
    // reasoning. With 5 text tokens and 2 images it gives 5 + 3200 + 4 = 3209.
    if (!message.images.empty())
        return saturate_u32(d + kTokensPerImage * message.images.size() + (d == 0 ? 1 : 0) + kTokensPerMessage);
    if (message.role == Role::Tool) d += kToolResultOverhead;
    // Each call adds its name, arguments and 20, and reasoning counts only when calls exist. With
    // text 5, two calls of name 2 and arguments 3, and reasoning 7, this gives 5 + 50 + 7 + 4 =
    // 66.
    if (!message.tool_calls.empty()) {
        for (auto const& call : message.tool_calls)
            d += std::uint64_t{count_tokens(cache, family, call.name)} + count_tokens(cache, family, call.arguments) +
                 kTokensPerToolCall;
        if (message.reasoning) d += count_tokens(cache, family, *message.reasoning);
    }
    // A message that counts zero is floored to 1 before the 4-token overhead, so an empty user
    // message gives 5.
    return saturate_u32(d + (d == 0 ? 1 : 0) + kTokensPerMessage);
}

TokenCounter::TokenCounter(ModelFamily family) : family_(family) {}

std::uint32_t TokenCounter::estimate(Message const& message) {
    // Serialises every caller's use of the one cache.
    std::scoped_lock lock(mutex_);
    return estimate_message_tokens(message, family_, cache_);
}

// model_name_ is declared before family_, so family_ is computed from the stored name and not from
// the moved-from parameter.
CounterState::CounterState(driver::EmitterPtr emitter, std::string model_name)
    : model_name_(std::move(model_name)), emitter_(std::move(emitter)), family_(model_family(model_name_)) {}

async::Task<void> CounterState::observe_request(std::span<Message const> messages,
                                                std::span<nimbrell::ToolDefinition const> tools,
                                                nimbrell::RequestOptions const&, nimbrell::TurnContext const& context) {
    // Only the context window is taken from the turn context; the request options are not read.
    emit_context_stats(messages, tools, context.ctx_window);
    co_return;
}

void CounterState::emit_context_stats(std::span<Message const> messages,
                                      std::span<nimbrell::ToolDefinition const> tools, std::uint32_t ctx_window) {
    std::uint64_t system = 0;
    std::uint64_t sent = 0;
    std::uint64_t reasoning = 0;
    std::uint64_t plain_tools = 0;
    std::uint64_t mcp_tools = 0;
    std::uint64_t skill_tools = 0;
    {
        std::scoped_lock lock(mutex_);
        for (Message const& message : messages) {
            // System messages go wholly to system and never to sent or reasoning.
            if (message.role == Role::System) {
                system += estimate_message_tokens(message, family_, cache_);
                continue;
            }
            std::uint64_t held_back = 0;
            // Empty reasoning adds nothing. Non-empty reasoning adds its count, floored at 1, plus
            // 4 to reasoning, with or without tool calls.
            if (message.reasoning && !message.reasoning->empty()) {
                std::uint64_t const r = reasoning_count(cache_, family_, *message.reasoning);
                reasoning += r + (r == 0 ? 1 : 0) + kTokensPerMessage;
                // The estimate counts the reasoning only for messages with tool calls; take it out
                // again so that reasoning stays out of the sent tokens.
                if (!message.tool_calls.empty()) held_back = r;
            }
            std::uint64_t const estimate = estimate_message_tokens(message, family_, cache_);
            // The subtraction stops at zero, so a held-back count larger than the estimate adds
            // nothing rather than wrapping.
            sent += estimate > held_back ? estimate - held_back : 0;
        }
        for (auto const& tool : tools) {
            std::string schema;
            try {
                schema = tool.parameters.dump();
            } catch (json::Value::exception const&) {
                schema.clear(); // a schema that cannot be written (invalid UTF-8) counts as empty
            }
            // For the other family the three byte lengths are summed before dividing: 9 + 13 + 17
            // = 39 bytes gives 9. Tokenizer families count the name, description and schema
            // separately through the cache.
            std::uint64_t const t = family_ == ModelFamily::other
                                        ? (tool.name.size() + tool.description.size() + schema.size()) / 4
                                        : std::uint64_t{count_tokens(cache_, family_, tool.name)} +
                                              count_tokens(cache_, family_, tool.description) +
                                              count_tokens(cache_, family_, schema);
            // Any name starting with "mcp__", including exactly "mcp__", counts as MCP. Only the
            // two skill names count as skills, and everything else counts as plain.
            if (tool.name.size() >= 5 && tool.name.starts_with("mcp__")) {
                mcp_tools += t;
            } else if (tool.name == "use_skill" || tool.name == "list_skills") {
                skill_tools += t;
            } else {
                plain_tools += t;
            }
        }
    }
    // The payload is built after the lock is released, so the emitter is never called under the
    // cache lock.
    json::Value payload = json::Value::object();
    payload["system_tokens"] = system;
    payload["sent_tokens"] = sent;
    payload["tool_defs_tokens"] = plain_tools;
    payload["mcp_tool_defs_tokens"] = mcp_tools;
    payload["skill_tool_defs_tokens"] = skill_tools;
    payload["reasoning_tokens"] = reasoning;
    payload["total_messages"] = messages.size();
    payload["ctx_window"] = ctx_window;
    payload["ctx_name"] = model_name_;
    // Chosen by family alone: GLM and DeepSeek report "tokenizer" whatever family_tokenizer
    // returned.
    payload["counter"] = family_ == ModelFamily::other ? "estimate" : "tokenizer";
    emitter_->emit("agent-context-stats", std::move(payload));
}

std::shared_ptr<nimbrell::Hook> new_counter_state(driver::EmitterPtr emitter, std::string model_name) {
    return std::make_shared<CounterState>(std::move(emitter), std::move(model_name));
}

} // namespace korvane::context_stats
