// The order in which a provider stream hands its events to the kernel: usage, response id and model
// name wait for the first content event, so that a transparent reconnect before any content never
// shows the kernel the metadata of an abandoned response.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/kernel/provider.hpp"

namespace nimbrell::openai_compat {

// Text, reasoning and tool-call events.
[[nodiscard]] bool is_content_event(ProviderEvent const& event);
// Usage, response id and model name.
[[nodiscard]] bool is_metadata_event(ProviderEvent const& event);

// The events ready for the consumer, taken in the order they were added. A vector and a read
// position rather than a deque: events are large, and a deque of them allocates a block every
// few events.
class ReadyEvents {
public:
    void push(ProviderEvent&& event) { events_.push_back(std::move(event)); }
    [[nodiscard]] bool empty() const { return front_ == events_.size(); }
    [[nodiscard]] std::size_t size() const { return events_.size() - front_; }
    // The first event; there must be one.
    [[nodiscard]] ProviderEvent const& front() const { return events_[front_]; }
    // The first event, taken out; there must be one.
    [[nodiscard]] ProviderEvent take();
    // Moves every event not taken to the end of `out`, in order; none is left.
    void take_all(std::vector<ProviderEvent>& out);
    // Takes over `events` (appended in order) when nothing is waiting, which costs no moves;
    // leaves `events` empty.
    void adopt(std::vector<ProviderEvent>& events);
    // The events not taken, in order.
    [[nodiscard]] auto begin() const { return events_.begin() + static_cast<std::ptrdiff_t>(front_); }
    [[nodiscard]] auto end() const { return events_.end(); }

private:
    std::vector<ProviderEvent> events_;
    std::size_t front_ = 0;
};

// Orders events for the consumer: usage, response id and model wait for the first content event.
class EventGate {
public:
    // Passes `event` on into `ready` (or holds it).
    void push(ProviderEvent&& event, ReadyEvents& ready);
    // Whether every event now passes straight through (content went out, nothing is held).
    [[nodiscard]] bool open() const { return content_delivered_ && held_.empty(); }
    // Forgets the held events (a reconnect abandons their response).
    void drop_held() { held_.clear(); }
    // Whether a content event (text, reasoning, tool call) has gone out.
    [[nodiscard]] bool content_delivered() const { return content_delivered_; }

private:
    std::vector<ProviderEvent> held_;
    bool content_delivered_ = false;
};

} // namespace nimbrell::openai_compat
