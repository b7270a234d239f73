// Token counts by model family and the per-request context statistics ("agent-context-stats").
// GLM and DeepSeek models are counted with their own tokenizers; every other model, and any text a
// tokenizer cannot encode, falls back to a quarter of the byte length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/value.hpp"
#include "desktop/driver/emitter.hpp"
#include "engine/kernel/hook.hpp"
#include "engine/kernel/message.hpp"

namespace korvane::context_stats {

enum class ModelFamily : std::uint8_t { glm = 0, deepseek = 1, other = 2 };

// GLM when the lower-cased name contains "glm", else DeepSeek when it contains "deepseek".
[[nodiscard]] ModelFamily model_family(std::string_view model_name);

// Counts already made, keyed by family and text; emptied whole when it reaches its limit.
struct TokenCache {
    std::unordered_map<std::uint64_t, std::uint32_t> counts;
    std::size_t limit = 8192;
};

// The cache key of a text: SipHash-1-3 (both keys zero) of the family byte, the text and a 0xFF byte.
[[nodiscard]] std::uint64_t cache_key(ModelFamily family, std::string_view text);

// The caller has exclusive use of the cache for the call. Never fails.
[[nodiscard]] std::uint32_t count_tokens(TokenCache& cache, ModelFamily family, std::string_view text);

[[nodiscard]] std::uint32_t estimate_message_tokens(nimbrell::Message const& message, ModelFamily family,
                                                    TokenCache& cache);

// A session's estimator for the compactor: one family and a lock-guarded cache.
class TokenCounter {
public:
    explicit TokenCounter(ModelFamily family);
    [[nodiscard]] ModelFamily family() const { return family_; }
    [[nodiscard]] std::uint32_t estimate(nimbrell::Message const& message);

private:
    ModelFamily family_;
    std::mutex mutex_;
    TokenCache cache_;
};

// The hook that reports, before every request, how its context is made up.
class CounterState final : public nimbrell::Hook {
public:
    CounterState(driver::EmitterPtr emitter, std::string model_name);

    // Emits "agent-context-stats" for the request the provider is about to receive.
    async::Task<void> observe_request(std::span<nimbrell::Message const> messages,
                                      std::span<nimbrell::ToolDefinition const> tools,
                                      nimbrell::RequestOptions const& options,
                                      nimbrell::TurnContext const& context) override;

    // Computes and emits the statistics of one request, holding the cache lock throughout.
    void emit_context_stats(std::span<nimbrell::Message const> messages,
                            std::span<nimbrell::ToolDefinition const> tools, std::uint32_t ctx_window);

private:
    std::string model_name_;
    driver::EmitterPtr emitter_;
    ModelFamily family_;
    std::mutex mutex_; // guards cache_
    TokenCache cache_;
};

// A session engine's statistics hook: the model's family, and an empty cache of 8,192 entries.
[[nodiscard]] std::shared_ptr<nimbrell::Hook> new_counter_state(driver::EmitterPtr emitter, std::string model_name);

} // namespace korvane::context_stats
