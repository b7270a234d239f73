#include "desktop/driver/emit_coalescer.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"

namespace korvane::emit_coalesce {
namespace {

namespace asio = boost::asio;
using json::Value;

// Equality that also requires numbers of the same representation: 1 and 1.0 are different phases.
bool same_value(Value const& a, Value const& b) {
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
            if (it.key() != jt.key() || !same_value(it.value(), jt.value())) return false;
        }
        return true;
    }
    return a == b;
}

Value const* emit_coalescer_member(Value const& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool non_empty_string(Value const* value) {
    return value != nullptr && value->is_string() && !value->get_ref<std::string const&>().empty();
}

bool merge_text(Value& pending, Value const& next) {
    Value const* next_text = emit_coalescer_member(next, "text");
    if (!pending.is_object() || !next_text || !next_text->is_string()) return false;
    auto const it = pending.find("text");
    if (it == pending.end() || !it->is_string()) return false;
    it->get_ref<std::string&>() += next_text->get_ref<std::string const&>();
    return true;
}

bool merge_streaming(Value& pending, Value const& next) {
    if (!pending.is_object() || !next.is_object()) return false;
    Value const* pending_index = emit_coalescer_member(pending, "index");
    Value const* next_index = emit_coalescer_member(next, "index");
    if ((pending_index == nullptr) != (next_index == nullptr)) return false;
    if (pending_index && !same_value(*pending_index, *next_index)) return false;
    Value const* pending_id = emit_coalescer_member(pending, "call_id");
    Value const* next_id = emit_coalescer_member(next, "call_id");
    if (non_empty_string(pending_id) && non_empty_string(next_id) && *pending_id != *next_id) return false;
    Value const* next_hint = emit_coalescer_member(next, "hint");
    if (!next_hint || !next_hint->is_string()) return false;
    for (std::string_view key : {"call_id", "name"}) {
        Value const* have = emit_coalescer_member(pending, key);
        Value const* offered = emit_coalescer_member(next, key);
        if (!non_empty_string(have) && non_empty_string(offered)) pending[std::string(key)] = *offered;
    }
    auto const hint = pending.find("hint");
    if (hint == pending.end() || !hint->is_string()) return false;
    hint->get_ref<std::string&>() += next_hint->get_ref<std::string const&>();
    return true;
}

// Drops an event that was folded into the pending one. Its members go first: the JSON library
// tears a non-empty object down through a heap-allocated stack of its own, an empty one without.
void drop_folded(event_map::FrontEvent& event) {
    if (event.second.is_object()) event.second.get_ref<json::Value::object_t&>().clear();
}

} // namespace

bool is_coalescable_event(std::string_view name) {
    return name == "agent-text-delta" || name == "agent-phase-change" || name == "agent-tool-call-streaming";
}

bool merge_events(event_map::FrontEvent& pending, event_map::FrontEvent const& next) {
    if (pending.first != next.first) return false;
    if (pending.first == "agent-text-delta") return merge_text(pending.second, next.second);
    if (pending.first == "agent-phase-change") return same_value(pending.second, next.second);
    if (pending.first == "agent-tool-call-streaming") return merge_streaming(pending.second, next.second);
    return false;
}

std::string* text_to_fold(event_map::FrontEvent& event) {
    if (event.first != "agent-text-delta" || !event.second.is_object()) return nullptr;
    auto const text = event.second.find("text");
    if (text == event.second.end() || !text->is_string()) return nullptr;
    return &text->get_ref<std::string&>();
}

namespace {

// Ends the quiet for good when the task goes, however it goes (its frame destroyed with the
// runtime included): the handle then queues everything again, and a queue without its task drops
// what it is sent instead of the handle keeping texts nobody takes.
class QuietEnd {
public:
    explicit QuietEnd(QuietWindow& window) : window_(window) {}
    QuietEnd(QuietEnd const&) = delete;
    QuietEnd& operator=(QuietEnd const&) = delete;
    ~QuietEnd() {
        std::lock_guard lock(window_.lock);
        window_.waiting = false;
        window_.quiet = false;
        window_.texts.clear();
    }

private:
    QuietWindow& window_;
};

// The window's timer: rings the bell at the window's end unless it is called off first. It
// completes on the task's own strand, so that calling it off (on that strand) never races its
// completion.
class WindowTimer {
public:
    WindowTimer() = default;
    WindowTimer(WindowTimer const&) = delete;
    WindowTimer& operator=(WindowTimer const&) = delete;
    ~WindowTimer() = default; // a timer still armed then rings a bell nobody reads

    [[nodiscard]] bool armed() const { return cancel_ != nullptr; }

    void arm(async::Clock& clock, async::Clock::time_point end, async::Executor const& strand,
             async::Sender<bool> const& bell) {
        cancel_ = std::make_shared<asio::cancellation_signal>();
        auto ring = [bell, keep = cancel_](boost::system::error_code const& error) {
            if (!error) (void)bell.send(true);
        };
        clock.async_wait_until(
            end, asio::bind_cancellation_slot(
                     cancel_->slot(),
                     asio::bind_executor(asio::require(strand, asio::execution::blocking.never), std::move(ring))));
    }

    // Calls the timer off, or forgets one that has fired.
    void call_off() {
        if (!cancel_) return;
        cancel_->emit(asio::cancellation_type::terminal);
        cancel_.reset();
    }

private:
    std::shared_ptr<asio::cancellation_signal> cancel_;
};

} // namespace

async::Task<void> run_coalescer(async::Receiver<Arrival> events, driver::EmitterPtr downstream,
                                std::shared_ptr<async::Clock> clock, std::shared_ptr<QuietWindow> window,
                                async::Receiver<bool> bell, async::Sender<bool> timer_bell) {
    async::Executor const strand = co_await asio::this_coro::executor;
    std::optional<event_map::FrontEvent> pending;
    async::Clock::time_point window_end{};
    WindowTimer timer;
    std::vector<std::string> texts; // taken from a quiet window
    QuietEnd const quiet_end(*window);
    auto flush = [&] {
        timer.call_off();
        downstream->emit(pending->first, std::move(pending->second));
        pending.reset();
    };
    // Takes in an event when nothing is pending.
    auto take_in = [&](Arrival next) {
        if (is_coalescable_event(next.event.first)) {
            pending = std::move(next.event);
            window_end = next.taken_in + kWindow;
        } else {
            downstream->emit(next.event.first, std::move(next.event.second));
        }
    };
    std::optional<Arrival> next;
    for (;;) {
        if (!pending) {
            next = co_await events.recv();
            if (!next) co_return;
            take_in(std::move(*next));
            next.reset();
            continue;
        }
        // The queue is looked at before the window's end: a burst keeps folding however late its
        // window is.
        if (!next) next = events.try_recv();
        if (next) {
            if (merge_events(*pending, next->event)) {
                drop_folded(next->event);
            } else {
                flush();
                take_in(std::move(*next));
            }
            next.reset();
            continue;
        }
        if (clock->now() >= window_end) {
            flush();
            continue;
        }
        while (bell.try_recv()) {
            // A ring left from an earlier wait: the queue was looked at since.
        }
        bool gone = false;
        {
            // Waiting only while nothing is queued: what the handle queues from now on rings, and
            // what it keeps aside comes after everything queued before it.
            std::lock_guard lock(window->lock);
            next = events.try_recv();
            gone = window->gone;
            if (!next && !gone) {
                window->waiting = true;
                window->quiet = text_to_fold(*pending) != nullptr;
                window->end = window_end;
            }
        }
        if (next) continue;
        if (gone) {
            // Nothing more can come: the final flush.
            flush();
            co_return;
        }
        if (!timer.armed()) timer.arm(*clock, window_end, strand, timer_bell);
        (void)co_await bell.recv();
        {
            std::lock_guard lock(window->lock);
            window->waiting = false;
            window->quiet = false;
            texts.swap(window->texts);
        }
        if (!texts.empty()) {
            std::string* pending_text = text_to_fold(*pending);
            for (std::string const& text : texts) pending_text->append(text);
            texts.clear(); // its room serves the next quiet
        }
        // Whatever rang, the queue is looked at again before the window's end is.
    }
}

} // namespace korvane::emit_coalesce

namespace korvane::driver {

std::shared_ptr<EmitCoalescer> EmitCoalescer::start(async::Runtime& runtime, EmitterPtr downstream) {
    auto [sender, receiver] = async::unbounded_channel<emit_coalesce::Arrival>();
    auto [bell, bell_receiver] = async::unbounded_channel<bool>();
    auto window = std::make_shared<emit_coalesce::QuietWindow>();
    // Nobody awaits the task: it ends by itself once the last handle is gone and the queue is drained.
    (void)runtime.spawn(emit_coalesce::run_coalescer(std::move(receiver), std::move(downstream), runtime.clock_ptr(),
                                                     window, std::move(bell_receiver), bell));
    return std::make_shared<EmitCoalescer>(std::move(sender), std::move(window), std::move(bell), runtime.clock_ptr());
}

EmitCoalescer::~EmitCoalescer() {
    {
        std::lock_guard lock(window_->lock);
        window_->gone = true;
    }
    (void)bell_.send(true);
}

void EmitCoalescer::emit(std::string_view name, json::Value payload) {
    send(event_map::FrontEvent{std::string(name), std::move(payload)});
}

void EmitCoalescer::emit_owned(std::string name, json::Value payload) {
    send(event_map::FrontEvent{std::move(name), std::move(payload)});
}

void EmitCoalescer::send(event_map::FrontEvent event) {
    std::unique_lock lock(window_->lock);
    if (window_->quiet) {
        if (std::string* text = emit_coalesce::text_to_fold(event)) {
            window_->texts.push_back(std::move(*text));
            bool const ended = clock_->now() >= window_->end;
            if (ended) {
                // The text folds all the same (the queue is looked at before the window's end).
                window_->waiting = false;
                window_->quiet = false;
                (void)bell_.send(true);
            }
            lock.unlock();
            return; // the rest of the event goes here, where it was made
        }
    }
    emit_coalesce::Arrival arrival{std::move(event), {}};
    if (emit_coalesce::is_coalescable_event(arrival.event.first)) arrival.taken_in = clock_->now();
    bool const ring = window_->waiting;
    window_->waiting = false;
    window_->quiet = false;
    // Queued under the lock: the task never starts waiting between this look and the queueing.
    (void)sender_.send(std::move(arrival));
    if (ring) (void)bell_.send(true);
}

} // namespace korvane::driver
