/*
 * Reads the two tool-loop threshold texts from the environment and resolves them into a warning
 * and stop pair. Every ReviewConfig is given the pair that is current when it is constructed.
 * read_count and env_text are the strict parsing and lookup steps under
 * resolve_tool_loop_thresholds.
 */
#include "engine/review/review_config.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/text/utf8.hpp"

namespace nimbrell::config {

namespace {

// An optional '+', then digits only, within 32 bits, after trimming white space.
std::optional<std::uint32_t> read_count(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view digits = korvane::text::trim(*text);
    // Only one '+' is stripped, so '++4' reads as no number.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Trailing non-digits, and values above 4294967295 (out of range for from_chars), both give no
    // number.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<std::string_view> env_text(char const* name) {
    char const* value = std::getenv(name);
    // A value that is not UTF-8 counts as unset, like a missing variable.
    if (value == nullptr || !korvane::text::is_valid_utf8(value)) return std::nullopt;
    return std::string_view(value);
}

} // namespace

std::optional<ToolLoopThresholds> resolve_tool_loop_thresholds(std::optional<std::string_view> warning,
                                                               std::optional<std::string_view> stop) {
    std::optional<std::uint32_t> const stop_value = read_count(stop);
    // Only a text that reads as 0 ('0', '+0', '00') turns the guard off; an unreadable text is not
    // equal to 0 and keeps the defaults.
    if (stop_value == 0u) return std::nullopt;
    // A stop of 2 or less falls back to 5, so 3 is the smallest stop that is kept.
    std::uint32_t const stop_at = stop_value && *stop_value > 2 ? *stop_value : 5;
    // The default warning stays below the stop: 3 normally, 2 when the stop is 3.
    std::uint32_t warn_at = stop_at > 3 ? 3 : 2;
    // A warning is kept only from 2 up to one below the stop: warning 8 with stop 8 keeps 3.
    if (std::optional<std::uint32_t> const warning_value = read_count(warning);
        warning_value && *warning_value >= 2 && *warning_value < stop_at)
        warn_at = *warning_value;
    ToolLoopThresholds thresholds;
    thresholds.warn_at = warn_at;
    thresholds.stop_at = stop_at;
    return thresholds;
}

std::optional<ToolLoopThresholds> tool_loop_thresholds_from_env() {
    return resolve_tool_loop_thresholds(env_text("NIMBRELL_TOOL_LOOP_WARNING_THRESHOLD"),
                                        env_text("NIMBRELL_TOOL_LOOP_STOP_THRESHOLD"));
}

} // namespace nimbrell::config

namespace nimbrell::review {

ReviewConfig::ReviewConfig(std::string model_name, std::filesystem::path repository, ReviewToolContext context)
    : model(std::move(model_name)), working_dir(std::move(repository)), tool_context(std::move(context)),
      tool_loop_thresholds(config::tool_loop_thresholds_from_env()) {}

} // namespace nimbrell::review
