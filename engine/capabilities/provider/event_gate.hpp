// The order in which a provider stream hands its events to the kernel: usage, response id and model
// name wait for the first content event, so that a transparent reconnect before any content never
// shows the kernel the metadata of an abandoned response.
#pragma once

#include <deque>
#include <vector>

#include "engine/kernel/provider.hpp"

namespace nimbrell::openai_compat {

// Text, reasoning and tool-call events.
[[nodiscard]] bool is_content_event(ProviderEvent const& event);
// Usage, response id and model name.
[[nodiscard]] bool is_metadata_event(ProviderEvent const& event);

// Orders events for the consumer: usage, response id and model wait for the first content event.
class EventGate {
public:
    // Passes `event` on into `ready` (or holds it).
    void push(ProviderEvent event, std::deque<ProviderEvent>& ready);
    // Forgets the held events (a reconnect abandons their response).
    void drop_held() { held_.clear(); }
    // Whether a content event (text, reasoning, tool call) has gone out.
    [[nodiscard]] bool content_delivered() const { return content_delivered_; }

private:
    std::vector<ProviderEvent> held_;
    bool content_delivered_ = false;
};

} // namespace nimbrell::openai_compat
