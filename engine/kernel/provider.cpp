/*
 * Maps each reasoning level to its stored text, and gives streams a default batch read built on
 * `next`.
 */
#include "engine/kernel/provider.hpp"

namespace nimbrell {

std::string_view to_string(ReasoningEffort effort) {
    switch (effort) {
        case ReasoningEffort::Low:
            return "low";
        case ReasoningEffort::Medium:
            return "medium";
        case ReasoningEffort::High:
            return "high";
        case ReasoningEffort::XHigh:
            return "xhigh";
        case ReasoningEffort::Max:
            return "max";
    }
    return {}; // only a value forged by a cast
}

// Hands over one event per call. `out` is appended to only after `next` yields an event, so an
// ended stream leaves it unchanged.
korvane::async::Task<bool> ProviderStream::next_batch(std::vector<ProviderEvent>& out) {
    std::optional<ProviderEvent> event = co_await next();
    if (!event) co_return false;
    out.push_back(std::move(*event));
    co_return true;
}

} // namespace nimbrell
