// The one-shot answer to a page call. The page waits on a promise per call; the handle answers it
// with the JSON text of a value or of an error value. The dispatcher and the shell both hold the
// handle's slot (the shell to answer an unknown name itself); whichever answers first is heard.
// A second answer is a fault in the code that gave it, not in the page's call: it is dropped and
// logged rather than ending the application.
#pragma once

#include "base/json/value.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvane::commands {

// One answer: the JSON text of the body's value, or of the error value (a JSON string).
struct Reply {
    bool ok = true;
    std::string json;
    friend bool operator==(Reply const&, Reply const&) = default;
};

// Delivers an answer to the page; called at most once, from any thread.
using Responder = std::function<void(Reply)>;

class ReplyHandle {
public:
    ReplyHandle(std::string command, Responder responder);

    // Another handle on the same slot.
    [[nodiscard]] ReplyHandle share() const { return *this; }

    // Hands `reply` to the responder unless an answer was given already; a second answer is
    // dropped and logged. Safe from any thread.
    void respond(Reply reply) const;
    // Answers with the JSON text of a value.
    void resolve(std::string json_text) const;
    // Answers with an error value.
    void reject(json::Value const& error) const;

    // Whether an answer has been given through any handle on the slot.
    [[nodiscard]] bool answered() const;
    [[nodiscard]] std::string const& command() const { return command_; }

private:
    struct Slot {
        std::mutex lock;
        Responder responder; // empty once answered
    };
    std::shared_ptr<Slot> slot_;
    std::string command_;
};

// A body's error text as the error value: a JSON string holding the text. Text that is not valid
// UTF-8 cannot be a JSON string; the writer's own message is sent instead.
[[nodiscard]] json::Value error_from_string(std::string_view text);

} // namespace korvane::commands

namespace korvane::commands {

// The answer as the page's bridge receives it: {"ok":true,"value":<value>} or
// {"ok":false,"error":<error value>}.
[[nodiscard]] std::string envelope_text(Reply const& reply);

} // namespace korvane::commands
