/*
 * Binds each stream-chunk struct to its JSON keys through one static record per type, and works
 * out prompt, completion and cached token counts from whichever usage keys a server sent.
 * parse_chunk gives the whole text to the json reader. The reader looks up json_record for
 * ChunkResponse, then for each nested type as it descends, so every field type a record names
 * needs a record of its own. Each record is a function-local static: it is built on first use and
 * reused by every later read. effective_counts works only on an already-read ChunkUsage and has no
 * error path.
 */
#include "engine/capabilities/provider/openai_chunk.hpp"

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

#include <limits>

namespace nimbrell::openai_compat {

namespace json = korvane::json;

// Found by argument-dependent lookup from the reader, so they sit in the records' namespace; only
// this file reads the records. Keys that are not listed ("role", "type", a choice's "index",
// "total_tokens") are skipped like any unknown key.

static json::Record<FuncDelta> const& json_record(std::type_identity<FuncDelta>)
{
    // The name given here is the one error messages use, as in "expected struct Delta" for the
    // Delta record.
    static json::Record<FuncDelta> const record{"FuncDelta", {
        json::field("name", &FuncDelta::name),
        json::field("arguments", &FuncDelta::arguments),
    }};
    return record;
}

static json::Record<DeltaToolCall> const& json_record(std::type_identity<DeltaToolCall>)
{
    // The index goes through json::optional(json::usize()), so a negative or string index rejects
    // the whole chunk instead of being narrowed. A value up to the largest 64-bit number is kept
    // as it is.
    static json::Record<DeltaToolCall> const record{"DeltaToolCall", {
        json::field("index", &DeltaToolCall::index, json::optional(json::usize())),
        json::field("id", &DeltaToolCall::id),
        json::field("function", &DeltaToolCall::function),
    }};
    return record;
}

static json::Record<Delta> const& json_record(std::type_identity<Delta>)
{
    // The two reasoning keys fill separate fields and are not merged here, so whoever reads the
    // Delta chooses which one to use.
    static json::Record<Delta> const record{"Delta", {
        json::field("content", &Delta::content),
        json::field("reasoning_content", &Delta::reasoning_content),
        json::field("reasoning", &Delta::reasoning),
        json::field("tool_calls", &Delta::tool_calls),
    }};
    return record;
}

static json::Record<Choice> const& json_record(std::type_identity<Choice>)
{
    // A missing delta is an empty one; a null delta rejects the chunk (a record has no null form).
    static json::Record<Choice> const record{"Choice", {
        json::field("delta", &Choice::delta).or_default(),
        json::field("finish_reason", &Choice::finish_reason),
    }};
    return record;
}

static json::Record<PromptTokensDetails> const& json_record(std::type_identity<PromptTokensDetails>)
{
    static json::Record<PromptTokensDetails> const record{"PromptTokensDetails", {
        json::field("cached_tokens", &PromptTokensDetails::cached_tokens),
    }};
    return record;
}

static json::Record<ChunkUsage> const& json_record(std::type_identity<ChunkUsage>)
{
    // Each dialect's count keys sit side by side; effective_counts below decides which one wins.
    static json::Record<ChunkUsage> const record{"ChunkUsage", {
        json::field("prompt_tokens", &ChunkUsage::prompt_tokens),
        json::field("completion_tokens", &ChunkUsage::completion_tokens),
        json::field("prompt_cache_hit_tokens", &ChunkUsage::prompt_cache_hit_tokens),
        json::field("prompt_cache_miss_tokens", &ChunkUsage::prompt_cache_miss_tokens),
        json::field("cached_tokens", &ChunkUsage::cached_tokens),
        json::field("prompt_tokens_details", &ChunkUsage::prompt_tokens_details),
    }};
    return record;
}

static json::Record<ChunkResponse> const& json_record(std::type_identity<ChunkResponse>)
{
    // Missing choices are none; null choices reject the chunk (a list has no null form).
    static json::Record<ChunkResponse> const record{"ChunkResponse", {
        json::field("id", &ChunkResponse::id),
        json::field("model", &ChunkResponse::model),
        json::field("choices", &ChunkResponse::choices).or_default(),
        json::field("usage", &ChunkResponse::usage),
        json::field("error", &ChunkResponse::error),
    }};
    return record;
}

// The prompt count is taken from prompt_tokens first, then hit plus miss, then miss alone, and
// otherwise stays 0. For example, hit 7 and miss 3 give 10, and prompt_tokens 1 beside them still
// gives 1.
EffectiveCounts ChunkUsage::effective_counts() const
{
    EffectiveCounts out;
    if (prompt_tokens) {
        out.prompt = *prompt_tokens;
    } else if (prompt_cache_hit_tokens) {
        // The sum is widened to 64 bits so two 32-bit counts cannot wrap. For example, 4294967295
        // + 1 = 4294967296, which is not below max, so the prompt becomes 4294967295.
        std::uint64_t const sum = std::uint64_t{*prompt_cache_hit_tokens} + prompt_cache_miss_tokens.value_or(0);
        std::uint64_t const max = std::numeric_limits<std::uint32_t>::max();
        out.prompt = static_cast<std::uint32_t>(sum < max ? sum : max);
    } else {
        // With no hit count, the misses alone are the prompt; a miss of 3 gives 3.
        out.prompt = prompt_cache_miss_tokens.value_or(0);
    }
    out.completion = completion_tokens.value_or(0);
    // The cached count is taken from prompt_cache_hit_tokens first, then top-level cached_tokens,
    // then prompt_tokens_details.cached_tokens. With none of them, the EffectiveCounts default is
    // left in place.
    if (prompt_cache_hit_tokens)
        out.cached = *prompt_cache_hit_tokens;
    else if (cached_tokens)
        out.cached = *cached_tokens;
    else if (prompt_tokens_details && prompt_tokens_details->cached_tokens)
        out.cached = *prompt_tokens_details->cached_tokens;
    return out;
}

// Reads one chunk's text in full. A wrong type, a repeated known key, trailing text or nesting
// past the reader's limit comes back as a ReadError with line and column, never as a partly filled
// chunk.
std::expected<ChunkResponse, json::ReadError> parse_chunk(std::string_view data)
{
    return json::read_text<ChunkResponse>(data);
}

} // namespace nimbrell::openai_compat
