#include "engine/capabilities/provider/openai/openai_chunk.hpp"

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/special_bytes.hpp"
#include "base/text/utf8.hpp"
#include "base/try.hpp"

#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrell::openai_compat {

namespace json = korvane::json;

// Found by argument-dependent lookup from the reader, so they sit in the records' namespace; only
// this file reads the records. Keys that are not listed ("role", "type", a choice's "index",
// "total_tokens") are skipped like any unknown key.

static json::Record<FuncDelta> const& json_record(std::type_identity<FuncDelta>) {
    static json::Record<FuncDelta> const record{"FuncDelta",
                                                {
                                                    json::field("name", &FuncDelta::name),
                                                    json::field("arguments", &FuncDelta::arguments),
                                                }};
    return record;
}

static json::Record<DeltaToolCall> const& json_record(std::type_identity<DeltaToolCall>) {
    static json::Record<DeltaToolCall> const record{
        "DeltaToolCall",
        {
            json::field("index", &DeltaToolCall::index, json::optional(json::usize())),
            json::field("id", &DeltaToolCall::id),
            json::field("function", &DeltaToolCall::function),
        }};
    return record;
}

static json::Record<Delta> const& json_record(std::type_identity<Delta>) {
    static json::Record<Delta> const record{"Delta",
                                            {
                                                json::field("content", &Delta::content),
                                                json::field("reasoning_content", &Delta::reasoning_content),
                                                json::field("reasoning", &Delta::reasoning),
                                                json::field("tool_calls", &Delta::tool_calls),
                                            }};
    return record;
}

static json::Record<Choice> const& json_record(std::type_identity<Choice>) {
    // A missing delta is an empty one; a null delta rejects the chunk (a record has no null form).
    static json::Record<Choice> const record{"Choice",
                                             {
                                                 json::field("delta", &Choice::delta).or_default(),
                                                 json::field("finish_reason", &Choice::finish_reason),
                                             }};
    return record;
}

static json::Record<PromptTokensDetails> const& json_record(std::type_identity<PromptTokensDetails>) {
    static json::Record<PromptTokensDetails> const record{
        "PromptTokensDetails",
        {
            json::field("cached_tokens", &PromptTokensDetails::cached_tokens),
        }};
    return record;
}

static json::Record<ChunkUsage> const& json_record(std::type_identity<ChunkUsage>) {
    static json::Record<ChunkUsage> const record{
        "ChunkUsage",
        {
            json::field("prompt_tokens", &ChunkUsage::prompt_tokens),
            json::field("completion_tokens", &ChunkUsage::completion_tokens),
            json::field("prompt_cache_hit_tokens", &ChunkUsage::prompt_cache_hit_tokens),
            json::field("prompt_cache_miss_tokens", &ChunkUsage::prompt_cache_miss_tokens),
            json::field("cached_tokens", &ChunkUsage::cached_tokens),
            json::field("prompt_tokens_details", &ChunkUsage::prompt_tokens_details),
        }};
    return record;
}

static json::Record<ChunkResponse> const& json_record(std::type_identity<ChunkResponse>) {
    // Missing choices are none; null choices reject the chunk (a list has no null form).
    static json::Record<ChunkResponse> const record{"ChunkResponse",
                                                    {
                                                        json::field("id", &ChunkResponse::id),
                                                        json::field("model", &ChunkResponse::model),
                                                        json::field("choices", &ChunkResponse::choices).or_default(),
                                                        json::field("usage", &ChunkResponse::usage),
                                                        json::field("error", &ChunkResponse::error),
                                                    }};
    return record;
}

EffectiveCounts ChunkUsage::effective_counts() const {
    EffectiveCounts out;
    if (prompt_tokens) {
        out.prompt = *prompt_tokens;
    } else if (prompt_cache_hit_tokens) {
        std::uint64_t const sum = std::uint64_t{*prompt_cache_hit_tokens} + prompt_cache_miss_tokens.value_or(0);
        std::uint64_t const max = std::numeric_limits<std::uint32_t>::max();
        out.prompt = static_cast<std::uint32_t>(sum < max ? sum : max);
    } else {
        out.prompt = prompt_cache_miss_tokens.value_or(0);
    }
    out.completion = completion_tokens.value_or(0);
    if (prompt_cache_hit_tokens)
        out.cached = *prompt_cache_hit_tokens;
    else if (cached_tokens)
        out.cached = *cached_tokens;
    else if (prompt_tokens_details && prompt_tokens_details->cached_tokens)
        out.cached = *prompt_tokens_details->cached_tokens;
    return out;
}

// --- the plain-chunk reader ---------------------------------------------------------------------
//
// Nearly every chunk a server sends is a small object of known keys, plain strings and a few
// unknown scalars. This reader takes exactly those in one pass, straight into the records, and
// reuses their storage from one chunk to the next. It accepts a subset of what the full reader
// accepts and gives the same records for it; on anything else (a syntax or type error, a
// duplicate key, an escaped key, the array form, an in-stream error, a number out of range) it
// gives up and the full reader decides, so every error text is the full reader's own.

namespace {

// Whether the n bytes at a and at b are the same. The bytes around a chunk's text are a few dozen:
// compared 16 at a time in place, not by a call.
[[gnu::always_inline]] inline bool same_bytes(char const* a, char const* b, std::size_t n) {
    auto const same = [](char const* x, char const* y, auto word) {
        std::memcpy(&word, x, sizeof word);
        decltype(word) other;
        std::memcpy(&other, y, sizeof other);
        return word == other;
    };
    if (n >= 16) {
#if defined(__SSE2__)
        auto const same16 = [](char const* x, char const* y) {
            __m128i const u = _mm_loadu_si128(reinterpret_cast<__m128i const*>(x));
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(y));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(u, v)) == 0xFFFF;
        };
        for (std::size_t at = 0; at + 16 < n; at += 16) {
            if (!same16(a + at, b + at)) return false;
        }
        // The last 16, overlapping what the loop compared.
        return same16(a + n - 16, b + n - 16);
#else
        return std::memcmp(a, b, n) == 0;
#endif
    }
    // Two words that overlap in the middle cover the lengths from one word to two.
    if (n >= 8) return same(a, b, std::uint64_t{}) && same(a + n - 8, b + n - 8, std::uint64_t{});
    if (n >= 4) return same(a, b, std::uint32_t{}) && same(a + n - 4, b + n - 4, std::uint32_t{});
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether key is word; the constant length lets the comparison compile to a few loads.
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view key, char const (&word)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

// Where the text of a field lies in the chunk: from just after its opening quote to its closing
// quote (both null when the field was not read as a string). The field itself is found in the
// record once the read is over: an element added to a list later in the chunk can move the
// storage of the ones before it.
struct TextSpot {
    char const* begin = nullptr;
    char const* end = nullptr;
};

// The fields that change from chunk to chunk of one reply, in the first choice (and its first
// tool-call piece), in the order the repeated-shape shortcut prefers them.
enum Varying : std::size_t { kContent, kReasoningContent, kReasoning, kArguments, kVaryingCount };
using TextSpots = std::array<TextSpot, kVaryingCount>;
constexpr std::array<VaryingField, kVaryingCount> kVaryingFields{VaryingField::Content, VaryingField::ReasoningContent,
                                                                 VaryingField::Reasoning, VaryingField::Arguments};

// The string of field `which` in a record (null when the record has none).
std::string* varying_string(ChunkResponse& chunk, Varying which) {
    if (chunk.choices.empty()) return nullptr;
    Delta& delta = chunk.choices.front().delta;
    std::optional<std::string>* field = nullptr;
    switch (which) {
        case kContent:
            field = &delta.content;
            break;
        case kReasoningContent:
            field = &delta.reasoning_content;
            break;
        case kReasoning:
            field = &delta.reasoning;
            break;
        case kArguments:
            if (delta.tool_calls && !delta.tool_calls->empty() && delta.tool_calls->front().function)
                field = &delta.tool_calls->front().function->arguments;
            break;
        case kVaryingCount:
            break;
    }
    return field != nullptr && field->has_value() ? &**field : nullptr;
}

// Every function returns false to hand the chunk to the full reader. The text must be valid UTF-8.
class PlainChunkReader {
public:
    // `spots` (may be null) learns where the varying fields' texts are.
    explicit PlainChunkReader(std::string_view text, TextSpots* spots = nullptr)
        : p_(text.data()), end_(text.data() + text.size()), spots_(spots) {}

    // The string at the reader's start (after an opening quote), into out; `stop` is where its
    // closing quote is.
    bool string_at(std::string& out, char const*& stop) {
        if (!string_body(out)) return false;
        stop = p_ - 1;
        return true;
    }

    bool read(ChunkResponse& out) {
        if (peek() != '{') return false;
        std::size_t choices = 0;
        unsigned given = 0;
        bool const ok = object(given, [&](std::string_view key, unsigned& seen) {
            switch (key.size()) {
                case 2:
                    if (is(key, "id")) return once(seen, 0) && optional_string(out.id);
                    break;
                case 5:
                    if (is(key, "model")) return once(seen, 1) && optional_string(out.model);
                    if (is(key, "usage")) return once(seen, 3) && usage(out.usage);
                    if (is(key, "error")) return once(seen, 4) && null_only(out.error);
                    break;
                case 7:
                    if (is(key, "choices")) {
                        return once(seen, 2) && list(out.choices, choices, [&](Choice& c, std::size_t index) {
                                   first_choice_ = index == 0;
                                   return choice(c);
                               });
                    }
                    break;
                default:
                    break;
            }
            return skip_value();
        });
        if (!ok || peek() != -1) return false;
        if ((given & 1u) == 0) out.id.reset();
        if ((given & 2u) == 0) out.model.reset();
        out.choices.resize(choices);
        if ((given & 8u) == 0) out.usage.reset();
        if ((given & 16u) == 0) out.error.reset();
        return true;
    }

private:
    // The next byte after whitespace, or -1 at the end.
    [[gnu::always_inline]] int peek() {
        // Compact text has no white space: one comparison settles it.
        if (p_<end_&& static_cast<unsigned char>(*p_)> ' ') return static_cast<unsigned char>(*p_);
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
        return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
    }

    // Marks field `bit` as given; false when it was given before (a duplicate).
    static bool once(unsigned& seen, unsigned bit) {
        unsigned const mask = 1u << bit;
        if ((seen & mask) != 0) return false;
        seen |= mask;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // An object at p_ ('{' seen by peek); `member` reads the value of each key, with its record's
    // given-bits.
    template <class F>
    bool object(unsigned& given, F&& member) {
        ++p_;
        int c = peek();
        if (c == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (c != '"') return false;
            ++p_;
            std::string_view key;
            if (!plain_key(key) || peek() != ':') return false;
            ++p_;
            if (!member(key, given)) return false;
            c = peek();
            if (c == ',') {
                ++p_;
                c = peek();
                continue;
            }
            if (c != '}') return false;
            ++p_;
            return true;
        }
    }

    // A sequence of records at p_; the first `count` elements of `items` are reused, the rest
    // are added. `count` is how many were read.
    template <class T, class F>
    bool list(std::vector<T>& items, std::size_t& count, F&& element) {
        count = 0;
        if (peek() != '[') return false;
        ++p_;
        int c = peek();
        if (c == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (c != '{') return false;
            if (count == items.size()) items.emplace_back();
            if (!element(items[count], count)) return false;
            ++count;
            c = peek();
            if (c == ',') {
                ++p_;
                c = peek();
                if (c == ']') return false;
                continue;
            }
            if (c != ']') return false;
            ++p_;
            return true;
        }
    }

    // A key without escapes, after its opening quote.
    [[gnu::always_inline]] bool plain_key(std::string_view& key) {
        char const* const start = p_;
        char const* const stop = json::find_string_special(p_, end_);
        if (stop == end_ || *stop != '"') return false;
        key = std::string_view(start, static_cast<std::size_t>(stop - start));
        p_ = stop + 1;
        return true;
    }

    // A string value after its opening quote, escapes decoded.
    [[gnu::always_inline]] bool string_body(std::string& out) {
        char const* start = p_;
        p_ = json::find_string_special(p_, end_);
        if (p_ < end_ && *p_ == '"') {
            // The usual string: no escapes. Overwritten in place: the storage of the last chunk's
            // text usually fits. (libstdc++ 12 hands the operation the grown capacity instead of
            // the size asked for when it reallocates, so the length is taken from here.)
            std::size_t const length = static_cast<std::size_t>(p_ - start);
            out.resize_and_overwrite(length, [start, length](char* to, std::size_t) {
                std::memcpy(to, start, length);
                return length;
            });
            ++p_;
            return true;
        }
        out.clear();
        p_ = start;
        return escaped_string_body(out);
    }

    // The rest of string_body, for strings with escapes.
    [[gnu::noinline]] bool escaped_string_body(std::string& out) {
        char const* start = p_;
        for (;;) {
            p_ = json::find_string_special(p_, end_);
            if (p_ == end_) return false;
            char const c = *p_;
            if (c == '"') {
                out.append(start, p_);
                ++p_;
                break;
            }
            if (c != '\\') return false; // a control character
            out.append(start, p_);
            ++p_;
            if (!escape(out)) return false;
            start = p_;
        }
        return true; // escapes decode to valid UTF-8, and the text is valid (see read)
    }

    bool hex4(std::uint32_t& value) {
        if (end_ - p_ < 4) return false;
        value = 0;
        for (int k = 0; k < 4; ++k) {
            int const digit = hex_digit(p_[k]);
            if (digit < 0) return false;
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        p_ += 4;
        return true;
    }

    bool escape(std::string& out) {
        if (p_ == end_) return false;
        char const c = *p_++;
        switch (c) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u': {
                std::uint32_t first = 0;
                if (!hex4(first) || (first >= 0xDC00 && first <= 0xDFFF)) return false;
                if (first < 0xD800 || first > 0xDBFF) {
                    korvane::text::append_utf8(out, first);
                    return true;
                }
                std::uint32_t second = 0;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                p_ += 2;
                if (!hex4(second) || second < 0xDC00 || second > 0xDFFF) return false;
                korvane::text::append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
                return true;
            }
            default:
                return false;
        }
    }

    // `spot` (may be null) learns where a string value lies.
    [[gnu::always_inline]] bool optional_string(std::optional<std::string>& out, TextSpot* spot = nullptr) {
        int const c = peek();
        if (c == 'n') {
            if (!literal("null")) return false;
            out.reset();
            return true;
        }
        if (c != '"') return false;
        ++p_;
        if (!out) out.emplace();
        char const* const begin = p_;
        if (!string_body(*out)) return false;
        if (spot != nullptr) *spot = TextSpot{begin, p_ - 1};
        return true;
    }

    // Where the varying field `which` of the first choice is noted, if it is noted at all.
    TextSpot* spot(Varying which) { return spots_ != nullptr && first_choice_ ? &(*spots_)[which] : nullptr; }

    // A non-negative integer up to max, in plain digits (no sign, fraction or exponent).
    bool count(std::uint64_t max, std::uint64_t& value) {
        if (p_ == end_ || !is_digit(*p_)) return false;
        value = 0;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) {
                auto const digit = static_cast<std::uint64_t>(*p_ - '0');
                if (value > (max - digit) / 10) return false;
                value = value * 10 + digit;
                ++p_;
            }
        }
        return p_ == end_ || (!is_digit(*p_) && *p_ != '.' && *p_ != 'e' && *p_ != 'E');
    }

    template <class T>
    bool optional_count(std::optional<T>& out) {
        int const c = peek();
        if (c == 'n') {
            if (!literal("null")) return false;
            out.reset();
            return true;
        }
        std::uint64_t value = 0;
        if (!count(std::numeric_limits<T>::max(), value)) return false;
        out = static_cast<T>(value);
        return true;
    }

    // The in-stream error is read by the full reader; only its null form is taken here.
    bool null_only(std::optional<json::Value>& out) {
        if (peek() != 'n' || !literal("null")) return false;
        out.reset();
        return true;
    }

    bool choice(Choice& out) {
        unsigned given = 0;
        if (!object(given, [&](std::string_view key, unsigned& seen) {
                if (is(key, "delta")) return once(seen, 0) && peek() == '{' && delta(out.delta);
                if (is(key, "finish_reason")) return once(seen, 1) && optional_string(out.finish_reason);
                return skip_value();
            }))
            return false;
        if ((given & 1u) == 0) out.delta = Delta{};
        if ((given & 2u) == 0) out.finish_reason.reset();
        return true;
    }

    bool delta(Delta& out) {
        unsigned given = 0;
        if (!object(given, [&](std::string_view key, unsigned& seen) {
                if (is(key, "content")) return once(seen, 0) && optional_string(out.content, spot(kContent));
                if (is(key, "reasoning_content"))
                    return once(seen, 1) && optional_string(out.reasoning_content, spot(kReasoningContent));
                if (is(key, "reasoning")) return once(seen, 2) && optional_string(out.reasoning, spot(kReasoning));
                if (is(key, "tool_calls")) return once(seen, 3) && tool_calls(out.tool_calls);
                return skip_value();
            }))
            return false;
        if ((given & 1u) == 0) out.content.reset();
        if ((given & 2u) == 0) out.reasoning_content.reset();
        if ((given & 4u) == 0) out.reasoning.reset();
        if ((given & 8u) == 0) out.tool_calls.reset();
        return true;
    }

    bool tool_calls(std::optional<std::vector<DeltaToolCall>>& out) {
        if (peek() == 'n') {
            if (!literal("null")) return false;
            out.reset();
            return true;
        }
        if (!out) out.emplace();
        std::size_t count = 0;
        bool const first_choice = first_choice_;
        if (!list(*out, count, [&](DeltaToolCall& piece, std::size_t index) {
                first_call_ = first_choice && index == 0;
                return tool_call(piece);
            }))
            return false;
        out->resize(count);
        return true;
    }

    bool tool_call(DeltaToolCall& out) {
        unsigned given = 0;
        if (!object(given, [&](std::string_view key, unsigned& seen) {
                if (is(key, "index")) return once(seen, 0) && optional_count(out.index);
                if (is(key, "id")) return once(seen, 1) && optional_string(out.id);
                if (is(key, "function")) return once(seen, 2) && function(out.function);
                return skip_value();
            }))
            return false;
        if ((given & 1u) == 0) out.index.reset();
        if ((given & 2u) == 0) out.id.reset();
        if ((given & 4u) == 0) out.function.reset();
        return true;
    }

    bool function(std::optional<FuncDelta>& out) {
        int const c = peek();
        if (c == 'n') {
            if (!literal("null")) return false;
            out.reset();
            return true;
        }
        if (c != '{') return false;
        if (!out) out.emplace();
        unsigned given = 0;
        if (!object(given, [&](std::string_view key, unsigned& seen) {
                if (is(key, "name")) return once(seen, 0) && optional_string(out->name);
                if (is(key, "arguments"))
                    return once(seen, 1) &&
                           optional_string(out->arguments,
                                           first_call_ && spots_ != nullptr ? &(*spots_)[kArguments] : nullptr);
                return skip_value();
            }))
            return false;
        if ((given & 1u) == 0) out->name.reset();
        if ((given & 2u) == 0) out->arguments.reset();
        return true;
    }

    bool usage(std::optional<ChunkUsage>& out) {
        int const c = peek();
        if (c == 'n') {
            if (!literal("null")) return false;
            out.reset();
            return true;
        }
        if (c != '{') return false;
        // Usage comes once a reply: a fresh record keeps this simple.
        out.emplace();
        ChunkUsage& u = *out;
        unsigned given = 0;
        return object(given, [&](std::string_view key, unsigned& seen) {
            if (is(key, "prompt_tokens")) return once(seen, 0) && optional_count(u.prompt_tokens);
            if (is(key, "completion_tokens")) return once(seen, 1) && optional_count(u.completion_tokens);
            if (is(key, "prompt_cache_hit_tokens")) return once(seen, 2) && optional_count(u.prompt_cache_hit_tokens);
            if (is(key, "prompt_cache_miss_tokens")) return once(seen, 3) && optional_count(u.prompt_cache_miss_tokens);
            if (is(key, "cached_tokens")) return once(seen, 4) && optional_count(u.cached_tokens);
            if (is(key, "prompt_tokens_details")) return once(seen, 5) && details(u.prompt_tokens_details);
            return skip_value();
        });
    }

    bool details(std::optional<PromptTokensDetails>& out) {
        int const c = peek();
        if (c == 'n') {
            if (!literal("null")) return false;
            out.reset();
            return true;
        }
        if (c != '{') return false;
        out.emplace();
        unsigned given = 0;
        return object(given, [&](std::string_view key, unsigned& seen) {
            if (is(key, "cached_tokens")) return once(seen, 0) && optional_count(out->cached_tokens);
            return skip_value();
        });
    }

    // --- skipping the values of unknown keys, as strictly as the full reader ---

    bool skip_string() {
        for (;;) {
            p_ = json::find_string_special(p_, end_);
            if (p_ == end_) return false;
            char const c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ == end_) return false;
            char const e = *p_++;
            if (e == 'u') {
                std::uint32_t ignored = 0;
                if (!hex4(ignored)) return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
    }

    bool skip_digits() {
        if (p_ == end_ || !is_digit(*p_)) return false;
        while (p_ < end_ && is_digit(*p_)) ++p_;
        return true;
    }

    bool skip_number() {
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && is_digit(*p_)) return false;
        } else if (!skip_digits()) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!skip_digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!skip_digits()) return false;
        }
        return true;
    }

    bool skip_scalar(int c) {
        switch (c) {
            case 'n':
                return literal("null");
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case '"':
                ++p_;
                return skip_string();
            default:
                return (c == '-' || is_digit(static_cast<char>(c))) && skip_number();
        }
    }

    bool skip_value() {
        int c = peek();
        if (c != '[' && c != '{') return skip_scalar(c);
        // Containers nest without a limit in the full reader; here a deep one is left to it.
        constexpr std::size_t kDepth = 32;
        char open[kDepth];
        std::size_t depth = 0;
        for (;;) {
            // At the start of a value.
            c = peek();
            if (c == '[' || c == '{') {
                if (depth == kDepth) return false;
                open[depth++] = static_cast<char>(c);
                ++p_;
                c = peek();
                if (c == (open[depth - 1] == '[' ? ']' : '}')) {
                    ++p_;
                    --depth;
                } else if (open[depth - 1] == '{' && !skip_member_key()) {
                    return false;
                } else {
                    continue;
                }
            } else if (!skip_scalar(c)) {
                return false;
            }
            // After a value: close what ends here, then find the next value.
            for (;;) {
                if (depth == 0) return true;
                c = peek();
                if (c == ',') {
                    ++p_;
                    if (open[depth - 1] == '{' && !skip_member_key()) return false;
                    break;
                }
                if (c != (open[depth - 1] == '[' ? ']' : '}')) return false;
                ++p_;
                --depth;
            }
        }
    }

    // `"key":` inside a skipped object.
    bool skip_member_key() {
        if (peek() != '"') return false;
        ++p_;
        if (!skip_string() || peek() != ':') return false;
        ++p_;
        return true;
    }

    char const* p_;
    char const* end_;
    TextSpots* spots_;
    bool first_choice_ = false; // reading the first element of `choices`
    bool first_call_ = false;   // reading the first tool-call piece of the first choice
};

} // namespace

ChunkReader::ChunkReader() = default;
ChunkReader::~ChunkReader() = default;

ChunkReader::ChunkReader(ChunkReader&& other) noexcept : chunk_(std::move(other.chunk_)) {
    other.varying_ = nullptr;
    other.field_ = VaryingField::None;
}

ChunkReader& ChunkReader::operator=(ChunkReader&& other) noexcept {
    chunk_ = std::move(other.chunk_);
    varying_ = nullptr;
    field_ = VaryingField::None;
    other.varying_ = nullptr;
    other.field_ = VaryingField::None;
    return *this;
}

bool ChunkReader::read_repeated(std::string_view data, RepeatedChunk& out) {
    if (varying_ == nullptr || data.size() < before_.size() + after_.size() ||
        !same_bytes(data.data(), before_.data(), before_.size()))
        return false;
    char const* const begin = data.data() + before_.size();
    char const* const end = data.data() + data.size();
    bool saw_high = false;
    char const* stop = json::find_string_special(begin, end, saw_high);
    std::string_view text;
    if (stop < end && *stop == '"') {
        text = std::string_view(begin, static_cast<std::size_t>(stop - begin));
    } else {
        PlainChunkReader middle(std::string_view(begin, static_cast<std::size_t>(end - begin)));
        if (!middle.string_at(unescaped_, stop)) return false;
        text = unescaped_;
        saw_high = true; // checked as a whole below
    }
    // The bytes before and after were valid UTF-8 when read, and both meet the text at a quote:
    // the chunk is valid when the text's own bytes are.
    if (static_cast<std::size_t>(end - stop) < after_.size() || !same_bytes(stop, after_.data(), after_.size()) ||
        (saw_high && !korvane::text::is_valid_utf8(std::string_view(begin, static_cast<std::size_t>(stop - begin)))))
        return false;
    out.record = &chunk_;
    out.field = field_;
    out.text = text;
    out.length = static_cast<std::size_t>(stop - data.data()) + after_.size();
    return true;
}

std::expected<ChunkResponse const*, json::ReadError> ChunkReader::read(std::string_view data, Utf8 text) {
    // The plain reader works on valid UTF-8 only, so that no string it keeps needs a check of
    // its own. (The full reader checks only the strings it keeps: text with broken bytes in a
    // skipped value is still a chunk, and it decides that.)
    bool const valid = text == Utf8::Valid || korvane::text::is_valid_utf8(data);
    if (valid && varying_ != nullptr && data.size() >= before_.size() + after_.size() && data.starts_with(before_) &&
        data.ends_with(after_)) {
        // The same bytes around one string as last time: the reader would take the same steps
        // and give the same record, but for that string.
        char const* stop = nullptr;
        PlainChunkReader middle(data.substr(before_.size()));
        if (middle.string_at(*varying_, stop) && stop == data.data() + data.size() - after_.size()) return &chunk_;
    }
    varying_ = nullptr;
    field_ = VaryingField::None;
    if (valid) {
        TextSpots spots;
        if (PlainChunkReader(data, &spots).read(chunk_)) {
            for (std::size_t which = 0; which < spots.size(); ++which) {
                TextSpot const& spot = spots[which];
                if (spot.begin == nullptr) continue;
                varying_ = varying_string(chunk_, static_cast<Varying>(which));
                if (varying_ == nullptr) break;
                before_.assign(data.data(), spot.begin);
                after_.assign(spot.end, data.data() + data.size());
                field_ = kVaryingFields[which];
                break;
            }
            return &chunk_;
        }
    }
    chunk_ = ChunkResponse{};
    TRY(json::read_text_into(*json::kind<ChunkResponse>().kind, data, &chunk_));
    return &chunk_;
}

std::expected<ChunkResponse, json::ReadError> detail::read_chunk_records(std::string_view data) {
    return json::read_text<ChunkResponse>(data);
}

std::expected<ChunkResponse, json::ReadError> parse_chunk(std::string_view data) {
    ChunkReader reader;
    TRY(reader.read(data));
    return std::move(reader.chunk_);
}

} // namespace nimbrell::openai_compat
