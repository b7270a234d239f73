// Reasoning as the provider clients meet it: which models expect their reasoning echoed back on
// later assistant messages (the dialect), and the think-tag splitter that separates reasoning a
// model writes inline at the start of its reply ("<think>...</think>") from the visible text while
// the reply streams in.
//
// Tags are recognised only at the very start of a reply (white space before them at most): once a
// visible character has gone out, everything else is text, so a reply that talks about think tags
// is never cut up. A tag split across deltas is held back until it can be decided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrell {

// How assistant reasoning is echoed in an OpenAI-compatible request body.
enum class ReasoningDialect : std::uint8_t {
    RequiredEcho, // always "reasoning_content": the reasoning, or "·" when there is none
    OptionalEcho, // the reasoning only when there is some, under the client's echo key
    NoEcho,       // never
};

// The state of one stream's splitter; a new one for every connection.
struct ThinkSplitter {
    std::string buffer;        // received, not yet released: a partial tag at most (but see the overflow bound)
    bool inside = false;       // inside a think block
    bool visible_seen = false; // visible non-white-space text went out; tags are no longer looked for
};

// What a tag search found.
struct ThinkTagMatch {
    enum class Kind : std::uint8_t { NotFound, Partial, Found };
    Kind kind = Kind::NotFound;
    std::size_t start = 0; // the tag's "<" (Found, Partial)
    std::size_t end = 0;   // just after its ">" (Found)
    friend bool operator==(ThinkTagMatch const&, ThinkTagMatch const&) = default;
};

// Visible and reasoning text released by one step of the splitter; either may be empty.
struct ThinkSplit {
    std::string visible;
    std::string reasoning;
    friend bool operator==(ThinkSplit const&, ThinkSplit const&) = default;
};

namespace reasoning {

// The buffer size past which a still undecided tag is given up and released.
inline constexpr std::size_t kThinkBufferLimit = 65'536;

// The dialect of a model served from `base_url`.
[[nodiscard]] ReasoningDialect dialect_for_model(std::string_view model, std::string_view base_url);

// Whether an (already lower-cased) model name is a DeepSeek flash model or DeepSeek version 4 or
// later.
[[nodiscard]] bool is_deepseek_flash_or_v(std::string_view lowered_model);

// Looks for an opening ("<think", closing = false) or closing ("</think") tag, any letter case.
[[nodiscard]] ThinkTagMatch find_think_tag(std::string_view text, bool closing);

// Whether the splitter passes every further delta through unchanged as visible text: visible
// text began outside a think block and nothing is held back.
[[nodiscard]] inline bool passes_through(ThinkSplitter const& splitter) {
    return !splitter.inside && splitter.visible_seen && splitter.buffer.empty();
}

// Feeds one delta of visible reply text through the splitter.
[[nodiscard]] ThinkSplit split_think_delta(ThinkSplitter& splitter, std::string_view delta);

// Takes what the splitter still holds at the end of the stream: reasoning when inside a block,
// visible text otherwise.
[[nodiscard]] ThinkSplit take_buffered_delta(ThinkSplitter& splitter);

} // namespace reasoning
} // namespace nimbrell
