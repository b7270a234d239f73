/*
 * Writes the conversation records as compact JSON and describes them to the positioned reader, so
 * the same records read back from text or from a parsed value. The writers are `append_json`
 * overloads that nest through `ObjectWriter`: writing a `Message` recurses into its meta, tool
 * calls, images and reasoning blocks. The readers are static `Record` tables, one per type. Their
 * field order is also the position order of the array form, and `or_default` marks keys that may
 * be left out. `utilization` has its own field kind, so that the null written for a non-finite
 * value reads back.
 */
#include "engine/kernel/message_json.hpp"

#include "base/json/messages.hpp"
#include "base/json/reader.hpp"
#include "base/json/text_kind.hpp"
#include "base/json/text_scanner.hpp"
#include "base/json/unit_enum.hpp"
#include "base/json/write.hpp"
#include "base/try.hpp"

#include <cmath>
#include <limits>

namespace nimbrell {

namespace json = korvane::json;

namespace {

// A double narrowed to a float: rounded to nearest, and to infinity past the largest float (where
// a plain cast would be undefined).
float narrow(double f) {
    // FLT_MAX is 0x1.fffffep127, so from this midpoint upward a double rounds to 2^128, which no
    // float holds. The midpoint itself is a tie, and round-to-nearest-even picks 2^128 because
    // FLT_MAX has an odd last mantissa bit; hence `>=` rather than `>`.
    constexpr double overflow = 0x1.ffffffp127; // halfway between FLT_MAX and 2^128
    // Example: 1e300 is finite and far above the midpoint, so it becomes +infinity, which the
    // reading test expects.
    if (std::isfinite(f) && std::fabs(f) >= overflow)
        return f < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    // NaN and the infinities skip the check because `isfinite` is false for them, and converting
    // them to float is defined. Finite values below the midpoint round to the nearest float, the
    // largest of them to FLT_MAX.
    return static_cast<float>(f);
}

// Turns a scanned number into a float by its form. Integers convert directly: even the largest
// 64-bit value lies far below FLT_MAX, so it only rounds.
float float_of(json::TextScanner::Number const& n) {
    switch (n.form) {
        case json::TextScanner::Number::Form::Unsigned:
            return static_cast<float>(n.u);
        case json::TextScanner::Number::Form::Signed:
            return static_cast<float>(n.i);
        case json::TextScanner::Number::Form::Float:
            break;
    }
    // The Float form leaves the switch to be narrowed, which guards the overflow case a plain cast
    // would not.
    return narrow(n.f);
}

// `utilization` is written as null when it is not finite, so reading takes null back as not a
// number; otherwise it reads as any single-precision float field does, with the same messages.
json::KindOf<float> const& utilization_kind() {
    // Built once on first use; both lambdas must accept the same inputs, since text and parsed
    // values have to read alike.
    static json::KindOf<float> const k = json::text_kind<float>(
        [](json::TextScanner& s, float& out) {
            // The first non-blank character chooses the branch; -1 means the text has ended.
            int const c = s.skip_whitespace();
            if (c == 'n') {
                // After the `n` is eaten the rest must spell `ull`. `nul}` fails inside
                // `parse_ident` with "expected ident" at the column where the match broke.
                s.eat();
                if (!s.parse_ident("ull")) return false;
                out = std::numeric_limits<float>::quiet_NaN();
                return true;
            }
            // These two failures use the wording a plain f32 field gives, so a bad utilization
            // reads like any other float error.
            if (c == -1) return s.fail_at_peek("EOF while parsing a value");
            if (c != '-' && (c < '0' || c > '9')) return s.invalid_type_here("f32");
            // The minus sign is consumed here, and `parse_number` is told through its flag whether
            // there was none, so "-0.5" and "0.5" share one path.
            if (c == '-') s.eat();
            json::TextScanner::Number n;
            if (!s.parse_number(c != '-', n)) return false;
            out = float_of(n);
            return true;
        },
        [](json::Value const& v) -> std::expected<float, std::string> {
            // On the parsed-value path, null again means not a number. Any other non-number, such
            // as `true`, gets a position-free invalid-type error against f32.
            if (v.is_null()) return std::numeric_limits<float>::quiet_NaN();
            if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
            if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
            if (v.is_number_float()) return narrow(v.get<double>());
            return std::unexpected(json::invalid_type(json::found_value(v), "f32"));
        });
    return k;
}

} // namespace

// Indexes `kRoleNames` by the enumerator's value, so the array order must stay the enum order.
// `role` must be one of the four enumerators.
std::string_view role_name(Role role) {
    return kRoleNames[static_cast<std::size_t>(role)];
}

std::expected<Role, std::string> role_from_name(std::string_view name) {
    // `variant_index` matches names exactly, so "user" fails. `TRY_ASSIGN` hands its error string
    // back unchanged, and on success the index maps back through the same shared order.
    TRY_ASSIGN(std::size_t const index, json::variant_index(name, kRoleNames));
    return static_cast<Role>(index);
}

json::KindOf<Role> const& role_kind() {
    // The unit-enum kind reads and reports against the same name table, which is why its "unknown
    // variant" list matches `role_from_name`.
    static json::KindOf<Role> const k = json::unit_enum_kind<Role>(kRoleNames);
    return k;
}

// Writers ------------------------------------------------------------------------------------------

void append_json(std::string& out, Role role) {
    out += '"';
    out += role_name(role); // plain ASCII names: nothing to escape
    out += '"';
}

void append_json(std::string& out, ToolCall const& call) {
    // Keys go out in declaration order, matching the reader's positional order for the array form.
    json::ObjectWriter(out).field("id", call.id).field("name", call.name).field("arguments", call.arguments).close();
}

void append_json(std::string& out, TokenUsage const& usage) {
    json::ObjectWriter(out)
        .field("prompt", usage.prompt)
        .field("completion", usage.completion)
        .field("cached", usage.cached)
        .close();
}

void append_json(std::string& out, ReasoningBlock const& block) {
    json::ObjectWriter(out)
        .field("text", block.text)
        .field("opaque", block.opaque)
        .field("provider", block.provider)
        .close();
}

void append_json(std::string& out, ImageContent const& image) {
    json::ObjectWriter(out).field("media_type", image.media_type).field("data", image.data).close();
}

void append_json(std::string& out, MessageMeta const& meta) {
    // Every key is written, even zeros and absent optionals (as null). `finish_reason` is a plain
    // string, so an empty one is written as "" rather than null.
    json::ObjectWriter(out)
        .field("tokens", meta.tokens)
        .field("elapsed_ms", meta.elapsed_ms)
        .field("reasoning_elapsed_ms", meta.reasoning_elapsed_ms)
        .field("ctx_window", meta.ctx_window)
        .field("used_tokens", meta.used_tokens)
        .field("utilization", meta.utilization) // null when not finite
        .field("round", meta.round)
        .field("turn_id", meta.turn_id)
        .field("request_id", meta.request_id)
        .field("provider_response_id", meta.provider_response_id)
        .field("provider_model", meta.provider_model)
        .field("session_id", meta.session_id)
        .field("finish_reason", meta.finish_reason)
        .field("first_token_ms", meta.first_token_ms)
        .field("generation_ms", meta.generation_ms)
        .close();
}

void append_json(std::string& out, Message const& message) {
    json::ObjectWriter w(out);
    // The writer stays in one variable because the chain has to stop for the conditional
    // `internal_origin` key.
    w.field("role", message.role)
        .field("text", message.text)
        .field("tool_calls", message.tool_calls)
        .field("tool_call_id", message.tool_call_id)
        .field("is_error", message.is_error)
        .field("meta", message.meta)
        .field("synthetic", message.synthetic);
    // The key is written only when set, and then between `synthetic` and `reasoning`, its
    // declaration position.
    if (message.internal_origin) w.field("internal_origin", *message.internal_origin);
    // These keys follow `internal_origin` in declaration order, whether or not it was written.
    w.field("reasoning", message.reasoning)
        .field("images", message.images)
        .field("reasoning_blocks", message.reasoning_blocks)
        .close();
}

std::string to_json_text(Message const& message) {
    std::string out;
    append_json(out, message);
    return out;
}

namespace {

// An absent optional counts as zero bytes toward the estimate.
std::size_t text_size(std::optional<std::string> const& text) {
    return text ? text->size() : 0;
}

// About how long the text of `messages` comes out: their texts, an eighth more for escapes, and
// the keys and numbers around them. A whole conversation is written at once on every save, so
// its buffer is allocated once instead of being copied as it doubles; a guess that falls short
// costs one such copy.
std::size_t written_size_guess(std::vector<Message> const& messages) {
    // These are fixed per-record allowances added on top of the text bytes. They are estimates, so
    // being off changes only how often the buffer grows.
    constexpr std::size_t per_message = 160; // keys, punctuation, null and false of a bare message
    constexpr std::size_t per_meta = 420;    // the keys and numbers of a MessageMeta
    constexpr std::size_t per_part = 48;     // the keys of a tool call, image or reasoning block
    std::size_t texts = 0;
    std::size_t fixed = 0;
    for (Message const& m : messages) {
        fixed += per_message;
        // Only string contents are summed here; their keys and quotes are covered by the fixed
        // allowances.
        texts += m.text.size() + text_size(m.tool_call_id) + text_size(m.internal_origin) + text_size(m.reasoning);
        for (ToolCall const& call : m.tool_calls) texts += call.id.size() + call.name.size() + call.arguments.size();
        for (ImageContent const& image : m.images) texts += image.media_type.size() + image.data.size();
        for (ReasoningBlock const& block : m.reasoning_blocks)
            texts += block.text.size() + text_size(block.opaque) + text_size(block.provider);
        // Each tool call, image or reasoning block adds one `per_part` for its own keys and
        // braces.
        fixed += per_part * (m.tool_calls.size() + m.images.size() + m.reasoning_blocks.size());
        if (m.meta) {
            fixed += per_meta;
            texts += text_size(m.meta->provider_response_id) + text_size(m.meta->provider_model) +
                     text_size(m.meta->session_id) + m.meta->finish_reason.size();
        }
    }
    // Example: a single bare user message "hi" gives texts 2 and fixed 160, and 2/8 is 0, so the
    // guess is 162 bytes. A message with meta adds 420 plus the lengths of the meta's strings.
    return texts + texts / 8 + fixed;
}

} // namespace

std::string to_json_text(std::vector<Message> const& messages) {
    std::string out;
    // One reserve up front, sized from the guess above.
    out.reserve(written_size_guess(messages));
    // The qualified call picks the library's vector writer. That writer finds the `Message`
    // overload above by argument-dependent lookup for each element.
    json::append_json(out, messages);
    return out;
}

// Readers ------------------------------------------------------------------------------------------

using json::field;
using json::Record;

// The order here is the array form's order: ["c1","bash","{}"] fills id, name and arguments. All
// three are required, so an object lacking `arguments` fails with "missing field".
Record<ToolCall> const& json_record(std::type_identity<ToolCall>) {
    static Record<ToolCall> const record{"ToolCall",
                                         {
                                             field("id", &ToolCall::id),
                                             field("name", &ToolCall::name),
                                             field("arguments", &ToolCall::arguments),
                                         }};
    return record;
}

// As an array, [1,2,3] fills prompt, completion and cached. Each value must fit a u32, so -1 or
// 4294967296 is rejected as an invalid value.
Record<TokenUsage> const& json_record(std::type_identity<TokenUsage>) {
    static Record<TokenUsage> const record{"TokenUsage",
                                           {
                                               field("prompt", &TokenUsage::prompt),
                                               field("completion", &TokenUsage::completion),
                                               field("cached", &TokenUsage::cached),
                                           }};
    return record;
}

// `text` is required. `opaque` and `provider` are optional members, so they accept null or may be
// left out, as [["r"]] shows.
Record<ReasoningBlock> const& json_record(std::type_identity<ReasoningBlock>) {
    static Record<ReasoningBlock> const record{"ReasoningBlock",
                                               {
                                                   field("text", &ReasoningBlock::text),
                                                   field("opaque", &ReasoningBlock::opaque),
                                                   field("provider", &ReasoningBlock::provider),
                                               }};
    return record;
}

// Both fields are required. As an array it is [media_type, data], so a one-element array fails
// with invalid length 1.
Record<ImageContent> const& json_record(std::type_identity<ImageContent>) {
    static Record<ImageContent> const record{"ImageContent",
                                             {
                                                 field("media_type", &ImageContent::media_type),
                                                 field("data", &ImageContent::data),
                                             }};
    return record;
}

// Four fields take `or_default` and may be absent. The other non-optional fields, from `tokens`
// through `round` including `utilization`, are required. Optional members accept null or absence.
// The array form has fifteen positions.
Record<MessageMeta> const& json_record(std::type_identity<MessageMeta>) {
    static Record<MessageMeta> const record{
        "MessageMeta",
        {
            field("tokens", &MessageMeta::tokens),
            field("elapsed_ms", &MessageMeta::elapsed_ms),
            field("reasoning_elapsed_ms", &MessageMeta::reasoning_elapsed_ms).or_default(),
            field("ctx_window", &MessageMeta::ctx_window),
            field("used_tokens", &MessageMeta::used_tokens),
            field("utilization", &MessageMeta::utilization, utilization_kind()),
            field("round", &MessageMeta::round),
            field("turn_id", &MessageMeta::turn_id).or_default(),
            field("request_id", &MessageMeta::request_id).or_default(),
            field("provider_response_id", &MessageMeta::provider_response_id),
            field("provider_model", &MessageMeta::provider_model),
            field("session_id", &MessageMeta::session_id),
            field("finish_reason", &MessageMeta::finish_reason).or_default(),
            field("first_token_ms", &MessageMeta::first_token_ms),
            field("generation_ms", &MessageMeta::generation_ms),
        }};
    return record;
}

Record<Message> const& json_record(std::type_identity<Message>) {
    // The required fields are role, text, tool_calls and is_error, the first five array positions.
    // `or_default` covers only an absent key, so `synthetic`, `images` or `reasoning_blocks` set
    // to null is still a type error. The array form has eleven positions.
    static Record<Message> const record{"Message",
                                        {
                                            field("role", &Message::role, role_kind()),
                                            field("text", &Message::text),
                                            field("tool_calls", &Message::tool_calls),
                                            field("tool_call_id", &Message::tool_call_id),
                                            field("is_error", &Message::is_error),
                                            field("meta", &Message::meta),
                                            field("synthetic", &Message::synthetic).or_default(),
                                            field("internal_origin", &Message::internal_origin),
                                            field("reasoning", &Message::reasoning),
                                            field("images", &Message::images).or_default(),
                                            field("reasoning_blocks", &Message::reasoning_blocks).or_default(),
                                        }};
    return record;
}

std::expected<ImageContent, json::ReadError> image_content_from_json_value(json::Value const& value) {
    // This wraps `read_value`, so errors from this path carry no line or column.
    return json::read_value<ImageContent>(value);
}

} // namespace nimbrell
