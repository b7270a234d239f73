#include "desktop/commands/reply_handle.hpp"

#include "base/io/stderr_log.hpp"
#include "base/text/utf8.hpp"

#include <utility>

namespace korvane::commands {

ReplyHandle::ReplyHandle(std::string command, Responder responder)
    : slot_(std::make_shared<Slot>()), command_(std::move(command)) {
    slot_->responder = std::move(responder);
}

void ReplyHandle::respond(Reply reply) const {
    Responder responder;
    {
        std::scoped_lock const guard(slot_->lock);
        responder = std::exchange(slot_->responder, nullptr);
    }
    if (!responder) {
        io::log_tagged("ipc", "dropped a second reply to command " + command_);
        return;
    }
    // Called outside the lock: a responder may post to another thread or answer synchronously.
    responder(std::move(reply));
}

void ReplyHandle::resolve(std::string json_text) const {
    respond(Reply{true, std::move(json_text)});
}

void ReplyHandle::reject(json::Value const& error) const {
    // The replacing writer cannot throw; error values are made by error_from_string anyway.
    respond(Reply{false, error.dump(-1, ' ', false, json::Value::error_handler_t::replace)});
}

bool ReplyHandle::answered() const {
    std::scoped_lock const guard(slot_->lock);
    return !slot_->responder;
}

json::Value error_from_string(std::string_view text) {
    if (text::is_valid_utf8(text)) return json::Value(std::string(text));
    return json::Value("error text is not valid UTF-8");
}

} // namespace korvane::commands

namespace korvane::commands {

std::string envelope_text(Reply const& reply) {
    // The reply is JSON text already; it is placed as it is.
    return (reply.ok ? std::string(R"({"ok":true,"value":)") : std::string(R"({"ok":false,"error":)")) + reply.json +
           "}";
}

} // namespace korvane::commands
