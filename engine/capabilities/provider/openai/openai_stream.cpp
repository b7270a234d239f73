#include "engine/capabilities/provider/openai/openai_stream.hpp"

#include <array>
#include <cstring>

#include <simdjson.h>

#include "base/http/retry.hpp"
#include "base/http/url.hpp"
#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/account_error.hpp"
#include "engine/capabilities/provider/openai/openai_error.hpp"
#include "engine/capabilities/provider/reasoning.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "engine/capabilities/provider/stream_finish.hpp"

namespace nimbrell::openai_compat {

namespace http = korvane::http;
namespace async = korvane::async;
namespace json = korvane::json;
namespace text = korvane::text;

namespace {

constexpr std::uint32_t kMaxStreamAttempts = 3;

// Sets `to` (empty) to `text`. A reply comes a few characters per event: such pieces are copied
// by a few loads and stores instead of a call (and into the event's own string, not moved there).
void set_text(std::string& to, std::string_view text) {
    std::size_t const n = text.size();
    if (n >= 16) {
        to.assign(text);
        return;
    }
    to.resize_and_overwrite(n, [from = text.data(), n](char* into, std::size_t) {
        // Two words that overlap in the middle cover the lengths from one word to two.
        auto const copy = [from, into, n](auto word) {
            std::memcpy(&word, from, sizeof word);
            decltype(word) last;
            std::memcpy(&last, from + n - sizeof last, sizeof last);
            std::memcpy(into, &word, sizeof word);
            std::memcpy(into + n - sizeof last, &last, sizeof last);
        };
        if (n >= 8)
            copy(std::uint64_t{});
        else if (n >= 4)
            copy(std::uint32_t{});
        else if (n >= 2)
            copy(std::uint16_t{});
        else if (n == 1)
            into[0] = from[0];
        return n;
    });
}

// text::trim, with the common all-ASCII ends settled without decoding.
std::string_view trim_white_space(std::string_view text) {
    auto const ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    // Only an end outside ASCII can be white space of another kind.
    if (!text.empty() &&
        (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80))
        return text::trim(text);
    return text;
}

} // namespace

// --- OpenAiStreamState ------------------------------------------------------------------------

OpenAiStreamState::OpenAiStreamState(std::string request_url, std::string content_type,
                                     std::atomic<bool>* reasoning_key_flag)
    : request_url_(request_url), non_events_(std::move(request_url), std::move(content_type)),
      reasoning_key_flag_(reasoning_key_flag) {}

void OpenAiStreamState::feed(std::string_view bytes, std::vector<ProviderEvent>& out) {
    if (done_) return;
    // Lines are read where they lie in the chunk; only a line cut by the chunk's end is kept, and
    // completed from the next chunk.
    if (!line_buffer_.empty()) {
        std::size_t const newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            line_buffer_.append(bytes);
            refuse_endless_line(out);
            return;
        }
        line_buffer_.append(bytes.substr(0, newline));
        bytes.remove_prefix(newline + 1);
        std::string_view line(line_buffer_);
        if (line.ends_with('\r')) line.remove_suffix(1);
        process_line(line, text::is_valid_utf8(line), out);
        line_buffer_.clear();
        if (done_) return;
    }
    std::size_t const last_newline = bytes.rfind('\n');
    if (last_newline != std::string_view::npos) {
        process_lines(bytes.substr(0, last_newline + 1), out);
        if (done_) return;
        bytes.remove_prefix(last_newline + 1);
    }
    line_buffer_.assign(bytes);
    refuse_endless_line(out);
}

void OpenAiStreamState::refuse_endless_line(std::vector<ProviderEvent>& out) {
    if (line_buffer_.size() <= retry::kMaxStreamLineBytes) return;
    line_buffer_ = std::string();
    done_ = true;
    out.emplace_back(ProviderEvent::Error{retry::stream_line_too_long_error()});
}

void OpenAiStreamState::process_lines(std::string_view lines, std::vector<ProviderEvent>& out) {
    char const* p = lines.data();
    char const* const end = p + lines.size(); // just after the last line feed
    // Whether the lines from the first one that needed to know are valid UTF-8 together (-1: not
    // asked yet). A line feed never sits inside a multi-byte character, so when they are, each of
    // them is: one check for the rest of the chunk.
    int rest_valid = -1;
    while (p < end) {
        // The blank line that ends every event changes nothing.
        if (*p == '\n') {
            ++p;
            continue;
        }
        // Nearly every event repeats the last one but for its text: its line is read where it lies
        // by comparing it with the last, without a search for its end or a check of its bytes.
        if (chunks_.has_varying_field() && end - p > 6 && std::memcmp(p, "data:", 5) == 0) {
            char const* const data = p + (p[5] == ' ' ? 6 : 5);
            RepeatedChunk repeated;
            if (*data == '{' &&
                chunks_.read_repeated(std::string_view(data, static_cast<std::size_t>(end - data)), repeated)) {
                // The chunk must end the line (a carriage return at most after it), and it ends in
                // its object's brace: then it is all that trimming the line would leave.
                char const* const stop = data + repeated.length;
                std::size_t feed = 0;
                if (stop < end && stop[0] == '\n')
                    feed = 1;
                else if (end - stop >= 2 && stop[0] == '\r' && stop[1] == '\n')
                    feed = 2;
                if (feed != 0 && stop[-1] == '}') {
                    data_line_seen_ = true;
                    apply_chunk(*repeated.record, repeated.field, repeated.text, out);
                    if (done_) return;
                    p = stop + feed;
                    continue;
                }
            }
        }
        char const* const newline = static_cast<char const*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        std::string_view line(p, static_cast<std::size_t>(newline - p));
        char const* const line_start = p;
        p = newline + 1;
        // Once a data line has come, a line that is none (a comment, an event name) changes
        // nothing; its bytes need no check. (Repairing a line keeps its ASCII bytes, so it cannot
        // make a line begin "data:".)
        if (data_line_seen_ && !line.starts_with("data:")) continue;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (rest_valid < 0)
            rest_valid = simdjson::validate_utf8(line_start, static_cast<std::size_t>(end - 1 - line_start)) ? 1 : 0;
        process_line(line, rest_valid == 1 || text::is_valid_utf8(line), out);
        if (done_) return;
    }
}

void OpenAiStreamState::process_line(std::string_view raw, bool valid, std::vector<ProviderEvent>& out) {
    // Nearly every line is valid UTF-8 and is read in place; only a broken one is copied.
    std::string repaired;
    std::string_view line = raw;
    if (!valid) {
        repaired = text::lossy_utf8(raw);
        line = repaired;
    }
    if (line.starts_with("data:")) {
        data_line_seen_ = true;
        std::string_view const data = trim_white_space(line.substr(5));
        if (data.empty()) return;
        if (data == "[DONE]") {
            end_marker_seen_ = true;
            finish_events(out);
            return;
        }
        process_chunk(data, out);
        return;
    }
    if (!data_line_seen_) non_events_.collect(line);
}

void OpenAiStreamState::process_chunk(std::string_view data, std::vector<ProviderEvent>& out) {
    // The line is valid UTF-8 by now (process_line repaired it if need be).
    auto read = chunks_.read(data, Utf8::Valid);
    if (!read) {
        out.emplace_back(ProviderEvent::Malformed{});
        return;
    }
    apply_chunk(**read, VaryingField::None, {}, out);
}

void OpenAiStreamState::apply_chunk(ChunkResponse const& chunk, VaryingField varied, std::string_view varied_text,
                                    std::vector<ProviderEvent>& out) {
    // The text of a delta field: the varied one's stands in for what the record holds.
    auto const field_text = [&](VaryingField field, std::optional<std::string> const& value) -> std::string_view {
        if (varied == field) return varied_text;
        return value ? std::string_view(*value) : std::string_view();
    };
    if (!response_id_sent_ && chunk.id && !chunk.id->empty()) {
        out.emplace_back(ProviderEvent::ResponseId{*chunk.id});
        response_id_sent_ = true;
    }
    if (!model_sent_ && chunk.model && !chunk.model->empty()) {
        out.emplace_back(ProviderEvent::Model{*chunk.model});
        model_sent_ = true;
    }
    if (chunk.error) {
        json::Value const& error = *chunk.error;
        auto const status = status_from_error_body(error);
        bool const retryable = status && http::is_retryable_status(*status);
        std::string const summary = error_summary(error);
        std::string message = provider::content_filter_message(summary).value_or("provider error: " + summary);
        out.emplace_back(
            ProviderEvent::Error{make_failure(std::move(message), error_object_code(error), status, 0, retryable)});
        done_ = true;
        return;
    }
    if (chunk.usage) usage_ = chunk.usage->effective_counts();
    if (chunk.choices.empty()) return;
    Choice const& choice = chunk.choices.front();
    Delta const& delta = choice.delta;
    if (std::string_view const content = field_text(VaryingField::Content, delta.content); !content.empty()) {
        content_seen_ = true;
        if (reasoning::passes_through(splitter_)) {
            set_text(out.emplace_back(ProviderEvent::TextDelta{}).get_if<ProviderEvent::TextDelta>()->text, content);
        } else {
            ThinkSplit split = reasoning::split_think_delta(splitter_, content);
            if (!split.visible.empty()) out.emplace_back(ProviderEvent::TextDelta{std::move(split.visible)});
            if (!split.reasoning.empty()) out.emplace_back(ProviderEvent::ReasoningDelta{std::move(split.reasoning)});
        }
    }
    // "reasoning_content" first; "reasoning" only when that brings nothing.
    std::string_view reasoning = field_text(VaryingField::ReasoningContent, delta.reasoning_content);
    bool from_reasoning_key = false;
    if (reasoning.empty()) {
        reasoning = field_text(VaryingField::Reasoning, delta.reasoning);
        from_reasoning_key = true;
    }
    if (!reasoning.empty()) {
        content_seen_ = true;
        if (reasoning_key_flag_ != nullptr) reasoning_key_flag_->store(from_reasoning_key, std::memory_order_relaxed);
        set_text(out.emplace_back(ProviderEvent::ReasoningDelta{}).get_if<ProviderEvent::ReasoningDelta>()->text,
                 reasoning);
    }
    if (delta.tool_calls) {
        if (pieces_ >= kMaxToolCallPieces && !finish_seen_) {
            // Past the piece limit the calls are incomplete: end the reply as cut at the output
            // limit, so that the calls are reported truncated and never run with partial
            // arguments.
            length_ = true;
            finish_events(out);
            return;
        }
        if (finish_seen_) {
            finish_events(out);
            return;
        }
        std::vector<DeltaToolCall> const& pieces = *delta.tool_calls;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            DeltaToolCall const& piece = pieces[i];
            std::string_view arguments;
            if (i == 0 && varied == VaryingField::Arguments)
                arguments = varied_text;
            else if (piece.function && piece.function->arguments)
                arguments = *piece.function->arguments;
            merge_piece(piece, arguments, out);
        }
    }
    if (choice.finish_reason && !choice.finish_reason->empty()) {
        finish_seen_ = true;
        complete_slots(out);
        if (*choice.finish_reason == "length") length_ = true;
    }
}

void OpenAiStreamState::merge_piece(DeltaToolCall const& piece, std::string_view arguments,
                                    std::vector<ProviderEvent>& out) {
    ++pieces_;
    std::size_t index = 0;
    if (piece.index) {
        if (*piece.index >= kMaxToolCallSlots) return;
        index = static_cast<std::size_t>(*piece.index);
    } else if (piece.id && !piece.id->empty()) {
        std::size_t found = slots_.size();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].id == *piece.id) {
                found = i;
                break;
            }
        }
        if (found == slots_.size() && slots_.size() >= kMaxToolCallSlots) return;
        index = found;
    } else {
        index = current_slot_;
    }
    if (slots_.size() <= index) slots_.resize(index + 1);
    current_slot_ = index;
    ToolCallSlot& slot = slots_[index];
    bool const has_id = piece.id && !piece.id->empty();
    bool const has_name = piece.function && piece.function->name && !piece.function->name->empty();
    if (has_id) slot.id = *piece.id;
    if (has_name) slot.name = *piece.function->name;
    slot.arguments += arguments;
    if (has_id || has_name || !arguments.empty()) {
        content_seen_ = true;
        ProviderEvent::ToolCallDelta event;
        event.index = static_cast<std::uint32_t>(index);
        if (has_id) event.id = *piece.id;
        if (has_name) event.name = *piece.function->name;
        event.arguments = std::string(arguments);
        out.emplace_back(std::move(event));
    }
}

void OpenAiStreamState::complete_slots(std::vector<ProviderEvent>& out) {
    std::vector<ToolCallSlot> slots = std::move(slots_);
    slots_.clear();
    for (auto& slot : slots) {
        if (slot.name.empty()) continue;
        out.emplace_back(
            ProviderEvent::ToolCall{ToolCall{std::move(slot.id), std::move(slot.name), std::move(slot.arguments)}});
    }
}

void OpenAiStreamState::finish_events(std::vector<ProviderEvent>& out) {
    if (done_) return;
    if (!data_line_seen_) {
        non_events_.collect(text::lossy_utf8(line_buffer_));
        line_buffer_.clear();
        if (!non_events_.empty()) {
            done_ = true;
            out.push_back(non_events_.error(suggested_base_url(request_url_)));
            return;
        }
    }
    for (auto& event : provider::flush_think_buffer(splitter_)) out.push_back(std::move(event));
    complete_slots(out);
    if (usage_) {
        out.emplace_back(ProviderEvent::Usage{TokenUsage{usage_->prompt, usage_->completion, usage_->cached}});
        usage_.reset();
    }
    out.emplace_back(ProviderEvent::Finish{length_});
    done_ = true;
}

void OpenAiStreamState::end_of_body(std::vector<ProviderEvent>& out) {
    if (done_) return;
    if (content_seen_ && !finish_seen_ && !end_marker_seen_ && !usage_) {
        slots_.clear();
        done_ = true;
        out.emplace_back(ProviderEvent::Error{make_failure(
            "响应未完整返回:服务在回复结束前关闭了连接,可能是网络或服务超时。", "stream_ended_without_finish")});
        return;
    }
    finish_events(out);
}

// --- the stream -------------------------------------------------------------------------------

namespace {

class OpenAiEventStream final : public ProviderStream {
public:
    OpenAiEventStream(http::ResponseStream first, StreamInputs inputs)
        : inputs_(std::move(inputs)), response_(std::move(first)), state_(fresh_state(*response_)) {}

    async::Task<std::optional<ProviderEvent>> next() override {
        while (ready_.empty()) {
            if (ended_) co_return std::nullopt;
            co_await pump();
        }
        if (inputs_.latency) inputs_.latency->mark_stream_event(ready_.front());
        co_return ready_.take();
    }

    async::Task<bool> next_batch(std::vector<ProviderEvent>& out) override {
        while (ready_.empty()) {
            if (ended_) co_return false;
            co_await pump();
        }
        if (inputs_.latency) {
            for (ProviderEvent const& event : ready_) inputs_.latency->mark_stream_event(event);
        }
        ready_.take_all(out);
        co_return true;
    }

private:
    OpenAiStreamState fresh_state(http::ResponseStream const& response) {
        return OpenAiStreamState(inputs_.request ? inputs_.request->endpoint : std::string(),
                                 provider::content_type_of(response), inputs_.reasoning_key_flag.get());
    }

    void deliver() {
        bool const open = gate_.open();
        for (auto& event : produced_) {
            if (auto* error = event.get_if<ProviderEvent::Error>(); error != nullptr && inputs_.request)
                error->error = without_secret(std::move(error->error), inputs_.request->api_key);
            if (event.is<ProviderEvent::Finish>()) ended_ = true;
            if (!open) gate_.push(std::move(event), ready_);
        }
        // Once the gate is open it keeps every event in place: the whole batch goes as it is.
        if (open) ready_.adopt(produced_);
        produced_.clear();
    }

    // Ends the stream with one error event.
    void fail(ProviderFailure failure) {
        gate_.push(ProviderEvent::Error{std::move(failure)}, ready_);
        end();
    }

    void end() {
        ended_ = true;
        // Nothing more is read: let the connection go now rather than when the consumer drops us.
        response_.reset();
    }

    // Reads once and turns what came into events.
    async::Task<void> pump() {
        auto chunk = co_await response_->next_chunk(inputs_.first_chunk_timeout, inputs_.idle_timeout);
        if (chunk && *chunk) {
            std::string const& data = **chunk;
            if (!first_record_ && !data.empty()) {
                first_record_ = true;
                if (inputs_.latency) inputs_.latency->log_first_body_chunk(stream_attempt_);
            }
            state_.feed(data, produced_);
            deliver();
            if (ended_) end();
            co_return;
        }
        if (chunk) {
            state_.end_of_body(produced_);
            deliver();
            end();
            co_return;
        }
        http::HttpError const error = std::move(chunk).error();
        if (error.kind == http::HttpErrorKind::BodyTimeout) {
            fail(retry::stream_idle_timeout_error());
            co_return;
        }
        co_await recover(error);
    }

    async::Task<void> recover(http::HttpError const& error) {
        // A reply that already finished and then lost its connection is complete.
        if (state_.finish_seen() && http::is_transport_interruption(error)) {
            state_.finish_events(produced_);
            deliver();
            end();
            co_return;
        }
        if (gate_.content_delivered() || stream_attempt_ >= kMaxStreamAttempts || !inputs_.request) {
            give_up(error);
            co_return;
        }
        OpenRequest const& request = *inputs_.request;
        ++reconnects_;
        co_await request.clock->sleep_for(retry::backoff_delay(stream_attempt_, request.policy));
        if (http::is_transport_interruption(error) || http::mentions_tls_decrypt_error(error)) {
            auto rebuilt =
                http_client::rebuild_client(*request.handle, http_client::tls12_cap_for(request.endpoint, request.env));
            if (!rebuilt) {
                fail(std::move(rebuilt).error());
                co_return;
            }
        }
        auto reopened = co_await open_with_budget(inputs_.request);
        if (!reopened) {
            give_up(error);
            co_return;
        }
        ++stream_attempt_;
        gate_.drop_held();
        response_.emplace(std::move(*reopened));
        state_ = fresh_state(*response_);
        first_record_ = false;
    }

    void give_up(http::HttpError const& error) {
        fail(retry::stream_interruption_error(error, gate_.content_delivered(), reconnects_));
    }

    // First, so that the timing record closes after the connection has gone.
    StreamInputs inputs_;
    std::optional<http::ResponseStream> response_;
    OpenAiStreamState state_;
    EventGate gate_;
    std::vector<ProviderEvent> produced_; // what the last read produced; its storage is reused
    ReadyEvents ready_;
    std::uint32_t stream_attempt_ = 1;
    std::uint32_t reconnects_ = 0;
    bool first_record_ = false;
    bool ended_ = false;
};

} // namespace

std::unique_ptr<ProviderStream> event_stream(http::ResponseStream first, StreamInputs inputs) {
    return std::make_unique<OpenAiEventStream>(std::move(first), std::move(inputs));
}

} // namespace nimbrell::openai_compat
