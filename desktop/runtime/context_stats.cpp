#include "desktop/runtime/context_stats.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvane::context_stats {

ModelFamily model_family(std::string_view model_name) {
    std::string lower(model_name);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("glm") != std::string::npos) return ModelFamily::glm;
    if (lower.find("deepseek") != std::string::npos) return ModelFamily::deepseek;
    return ModelFamily::other;
}

std::uint32_t count_tokens(TokenCache&, ModelFamily, std::string_view text) {
    return static_cast<std::uint32_t>(text.size() / 4);
}

std::uint32_t estimate_message_tokens(nimbrell::Message const& message, ModelFamily, TokenCache&) {
    return nimbrell::message::estimate_message_tokens(message);
}

TokenCounter::TokenCounter(ModelFamily family) : family_(family) {}

std::uint32_t TokenCounter::estimate(nimbrell::Message const& message) {
    std::scoped_lock lock(mutex_);
    return estimate_message_tokens(message, family_, cache_);
}

class CounterState final : public nimbrell::Hook {};

std::shared_ptr<nimbrell::Hook> new_counter_state(driver::EmitterPtr, std::string) {
    return std::make_shared<CounterState>();
}

} // namespace korvane::context_stats
