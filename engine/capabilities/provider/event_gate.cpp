#include "engine/capabilities/provider/event_gate.hpp"

#include <utility>

namespace nimbrell::openai_compat {

bool is_content_event(ProviderEvent const& event)
{
    return event.is<ProviderEvent::TextDelta>() || event.is<ProviderEvent::ReasoningDelta>() ||
           event.is<ProviderEvent::ReasoningBlockEnd>() || event.is<ProviderEvent::ToolCall>() ||
           event.is<ProviderEvent::ToolCallDelta>();
}

bool is_metadata_event(ProviderEvent const& event)
{
    return event.is<ProviderEvent::Usage>() || event.is<ProviderEvent::ResponseId>() ||
           event.is<ProviderEvent::Model>();
}

void EventGate::push(ProviderEvent event, std::deque<ProviderEvent>& ready)
{
    if (is_metadata_event(event) && !content_delivered_) {
        held_.push_back(std::move(event));
        return;
    }
    bool const content = is_content_event(event);
    if (content || event.is<ProviderEvent::Error>() || event.is<ProviderEvent::Finish>()) {
        for (auto& held : held_)
            ready.push_back(std::move(held));
        held_.clear();
    }
    if (content)
        content_delivered_ = true;
    ready.push_back(std::move(event));
}

} // namespace nimbrell::openai_compat
