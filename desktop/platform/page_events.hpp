// The page's event feed: the host's emitters end here, and every open page (the window's web view,
// each serve-mode event stream) receives every event. Emitting never blocks and never fails; a
// listener only queues or posts the event (the window evaluates it on the main thread, a stream
// writes it on its own connection task), and an event nobody listens to is dropped.
#pragma once

#include "base/json/value.hpp"
#include "desktop/driver/emitter.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::platform {

// One event as the page receives it.
struct PageEvent {
    std::string name;
    std::string payload_json; // the payload's JSON text
};

// The text of a window's dispatch call: `window.__korvaneDispatch(<name>, <payload>)`, guarded
// so that a page that has not subscribed yet ignores it; it evaluates to whether the page took it.
[[nodiscard]] std::string window_dispatch_script(PageEvent const& event);
// One server-sent event: `data: {"event":<name>,"payload":<payload>}` and the blank line.
[[nodiscard]] std::string event_stream_frame(PageEvent const& event);

class PageEvents final : public driver::Emitter {
public:
    using Listener = std::function<void(PageEvent const&)>;

    // Ends a listener's feed when destroyed; it may outlive the feed.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(Subscription const&) = delete;
        Subscription& operator=(Subscription const&) = delete;
        ~Subscription() { reset(); }
        // Ends the feed now: once this returns the listener is not called again.
        void reset();

        struct State;

    private:
        friend class PageEvents;
        Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    PageEvents();

    // Adds a listener; it runs on the emitting thread, in emit order, and must not block.
    [[nodiscard]] Subscription subscribe(Listener listener);

    // Hands the event to every listener.
    void emit(std::string_view name, json::Value payload) override;

private:
    std::shared_ptr<Subscription::State> state_;
};

} // namespace korvane::platform
