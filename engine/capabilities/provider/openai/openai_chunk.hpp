// The chunk records of an OpenAI-compatible chat-completions stream: the data of every
// server-sent event but the end marker is one JSON object, read here into a `ChunkResponse`
// holding choices with their deltas (text, reasoning, tool-call pieces) and, on some chunks, the
// token usage.
//
// The reader is tolerant of what providers add (unknown keys, null, missing keys: every field is
// optional) and strict about the JSON types of the keys it knows, so a wrong type anywhere
// rejects the whole chunk and nothing of it is returned. It runs once per event, for every few
// characters of reply text, so the usual chunk is read by a reader of its own in one pass
// straight into reused records; anything unusual goes to the engine's record reader, which gives
// the same records and the exact error texts. Only a provider's in-stream `error` is kept as a
// generic value.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::openai_compat {

// The function part of a streamed tool-call piece.
struct FuncDelta {
    std::optional<std::string> name;      // the tool's name
    std::optional<std::string> arguments; // a piece of the arguments' JSON text, to be concatenated

    bool operator==(FuncDelta const&) const = default;
};

// One piece of a streamed tool call.
struct DeltaToolCall {
    std::optional<std::uint64_t> index; // which tool call of the reply the piece belongs to
    std::optional<std::string> id;      // the tool call's identifier
    std::optional<FuncDelta> function;  // name and argument pieces

    bool operator==(DeltaToolCall const&) const = default;
};

// What one chunk adds to a choice. An empty string is present, unlike an absent one.
struct Delta {
    std::optional<std::string> content;           // visible reply text
    std::optional<std::string> reasoning_content; // reasoning text, in one provider dialect
    std::optional<std::string> reasoning;         // reasoning text, in another
    std::optional<std::vector<DeltaToolCall>> tool_calls;

    bool operator==(Delta const&) const = default;
};

// One element of `choices`.
struct Choice {
    Delta delta;                              // empty when the key is missing
    std::optional<std::string> finish_reason; // the provider's text, unchanged

    bool operator==(Choice const&) const = default;
};

// Cached-token details nested in the usage.
struct PromptTokensDetails {
    std::optional<std::uint32_t> cached_tokens;

    bool operator==(PromptTokensDetails const&) const = default;
};

// The three token counts a reply reports.
struct EffectiveCounts {
    std::uint32_t prompt = 0;
    std::uint32_t completion = 0;
    std::uint32_t cached = 0;

    bool operator==(EffectiveCounts const&) const = default;
};

// Token counts of a reply, in the dialects of several providers side by side.
struct ChunkUsage {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::optional<std::uint32_t> prompt_cache_hit_tokens;  // cache hit/miss dialect
    std::optional<std::uint32_t> prompt_cache_miss_tokens; // same dialect
    std::optional<std::uint32_t> cached_tokens;            // cached input tokens at the top level
    std::optional<PromptTokensDetails> prompt_tokens_details;

    bool operator==(ChunkUsage const&) const = default;

    // Prompt, completion and cached counts: the prompt is `prompt_tokens`, else the cache hit
    // plus miss counts (saturating), else the miss count; the cached count prefers the cache hit
    // count, then the top-level `cached_tokens`, then the nested one; absent counts are 0.
    [[nodiscard]] EffectiveCounts effective_counts() const;
};

// One chunk of the stream.
struct ChunkResponse {
    std::optional<std::string> id;    // the response's identifier
    std::optional<std::string> model; // the model name the provider reports
    std::vector<Choice> choices;      // in array order, empty ones included
    std::optional<ChunkUsage> usage;
    std::optional<korvane::json::Value> error; // an error reported inside the stream, as read

    bool operator==(ChunkResponse const&) const = default;
};

// Reads the data text of one event. Keeps no state: a failed chunk affects no later one.
[[nodiscard]] std::expected<ChunkResponse, korvane::json::ReadError> parse_chunk(std::string_view data);

// What the caller knows of the text's encoding.
enum class Utf8 : std::uint8_t {
    Unchecked,
    Valid, // checked to be valid UTF-8 already (a stream checks each line)
};

// The text field of a chunk that changes from one chunk of a reply to the next: in the first
// choice's delta, or in the arguments of its first tool-call piece.
enum class VaryingField : std::uint8_t { None, Content, ReasoningContent, Reasoning, Arguments };

// A chunk that repeats the last chunk read around its varying field: the last record, and the
// field's new text.
struct RepeatedChunk {
    ChunkResponse const* record = nullptr; // the last chunk's record, its varying field left as it was
    VaryingField field = VaryingField::None;
    std::string_view text;  // the varying field's text in this chunk, escapes decoded
    std::size_t length = 0; // how many bytes the chunk takes
};

// Reads the chunks of one stream: the records parse_chunk gives, with less work per chunk. Its
// storage is reused from chunk to chunk, and a chunk that repeats the previous one byte for byte
// around one text field (as nearly every chunk of a reply does: only the text piece changes) is
// read by reading that text alone.
class ChunkReader {
public:
    ChunkReader();
    ~ChunkReader();
    // A moved reader starts afresh (the remembered field belongs to the old storage).
    ChunkReader(ChunkReader&& other) noexcept;
    ChunkReader& operator=(ChunkReader&& other) noexcept;

    // The record of `data`, valid until the next read (which may reuse it), or why `data` is no
    // chunk.
    [[nodiscard]] std::expected<ChunkResponse const*, korvane::json::ReadError> read(std::string_view data,
                                                                                     Utf8 text = Utf8::Unchecked);

    // Whether the last chunk read has a varying field that a repeat can be read around.
    [[nodiscard]] bool has_varying_field() const { return varying_ != nullptr; }

    // The shortcut of `read` without a record, for a caller that frames chunks itself: when `data`
    // begins with a chunk that repeats the last one read around its varying field (the same bytes
    // before it, a well-formed string, then the same bytes after it), `out` learns that chunk's
    // length and the field's new text (a view into `data`, or into the reader when it has escapes:
    // valid until the reader is used again). The chunk's bytes are then known to be valid UTF-8, and reading
    // exactly them would give the last record with the new text in that field; what follows the
    // chunk in `data` does not matter. The record itself is not updated. False otherwise.
    [[nodiscard]] bool read_repeated(std::string_view data, RepeatedChunk& out);

private:
    friend std::expected<ChunkResponse, korvane::json::ReadError> parse_chunk(std::string_view data);

    ChunkResponse chunk_;
    // The last chunk the plain reader took, before and after the text of its varying field, and
    // that field in chunk_; null when there is none to compare with.
    std::string before_;
    std::string after_;
    std::string* varying_ = nullptr;
    VaryingField field_ = VaryingField::None; // which field varying_ is
    std::string unescaped_;                   // a repeated field's text with its escapes decoded
};

namespace detail {

// The chunk as the engine's record reader alone reads it. parse_chunk and ChunkReader give the
// same records and errors (the tests and the fuzzer hold them to it).
[[nodiscard]] std::expected<ChunkResponse, korvane::json::ReadError> read_chunk_records(std::string_view data);

} // namespace detail

} // namespace nimbrell::openai_compat
