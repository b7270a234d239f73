// A text that is set once and then read from any thread: the session text a provider sends with
// every request once the host has named the session.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace nimbrell::provider {

// A text set once: the first `set` keeps its text, later ones change nothing. Safe from any thread.
class SetOnceText {
public:
    SetOnceText() = default;
    SetOnceText(SetOnceText const&) = delete;
    SetOnceText& operator=(SetOnceText const&) = delete;
    // Stores `text` when nothing was stored before.
    void set(std::string text);
    // The stored text, empty while none.
    [[nodiscard]] std::string get() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> text_;
};

} // namespace nimbrell::provider
