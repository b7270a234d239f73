#include "desktop/platform/page_events.hpp"

#include <map>
#include <mutex>

namespace korvane::platform {

struct PageEvents::Subscription::State {
    // Held while listeners run, so that emits keep their order and a reset waits for a running one.
    std::mutex lock;
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t next_id = 1;
};

namespace {

std::string json_text(json::Value const& value) {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

} // namespace

std::string window_dispatch_script(PageEvent const& event) {
    // JSON text is a JavaScript expression (line and paragraph separators included since ES2019).
    return "window.__korvaneDispatch ? (window.__korvaneDispatch(" + json_text(json::Value(event.name)) + "," +
           event.payload_json + "), true) : false;";
}

std::string event_stream_frame(PageEvent const& event) {
    // The payload is compact JSON, so the frame is one data line.
    return R"(data: {"event":)" + json_text(json::Value(event.name)) + R"(,"payload":)" + event.payload_json + "}\n\n";
}

PageEvents::Subscription& PageEvents::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

void PageEvents::Subscription::reset() {
    if (auto state = state_.lock()) {
        std::scoped_lock const guard(state->lock);
        state->listeners.erase(id_);
    }
    state_.reset();
}

PageEvents::PageEvents() : state_(std::make_shared<Subscription::State>()) {}

PageEvents::Subscription PageEvents::subscribe(Listener listener) {
    std::scoped_lock const guard(state_->lock);
    std::uint64_t const id = state_->next_id++;
    state_->listeners.emplace(id, std::move(listener));
    return Subscription(state_, id);
}

void PageEvents::emit(std::string_view name, json::Value payload) {
    PageEvent const event{std::string(name), json_text(payload)};
    std::scoped_lock const guard(state_->lock);
    for (auto const& [id, listener] : state_->listeners) listener(event);
}

} // namespace korvane::platform
