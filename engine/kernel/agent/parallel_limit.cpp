/*
 * Turns a value of NIMBRELL_MAX_PARALLEL_TOOLS into a count of tool calls run at once.
 * parse_parallel_limit accepts only an optional plus followed by ASCII digits and falls back to
 * the default otherwise. parallel_limit_setting tells an absent variable apart from a malformed
 * one, and effective_parallel_limit clamps the engine's setting into the allowed range.
 */
#include "engine/kernel/agent/parallel_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/text/utf8.hpp"

namespace nimbrell::engine {
namespace {

constexpr char const* kParallelToolsVariable = "NIMBRELL_MAX_PARALLEL_TOOLS";

} // namespace

std::size_t parse_parallel_limit(std::optional<std::string_view> value) {
    // Invalid UTF-8 gives the default, even when the remaining bytes are digits.
    if (!value || value->empty() || !korvane::text::is_valid_utf8(*value)) return kDefaultParallelTools;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // This check rejects values such as "-1", " 8", "8 " and a lone "+" before any parsing.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return kDefaultParallelTools;
    std::uint64_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // from_chars fails past the largest 64-bit value, so "18446744073709551616" gives the default,
    // as does a parsed 0.
    if (error != std::errc() || end != digits.data() + digits.size() || parsed == 0) return kDefaultParallelTools;
    // Any count above the ceiling is capped by the caller; saturate rather than wrap on narrow size_t.
    return parsed > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(parsed);
}

std::optional<std::size_t> parallel_limit_setting(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    return parse_parallel_limit(value);
}

std::optional<std::size_t> parallel_limit_from_env() {
    char const* value = std::getenv(kParallelToolsVariable);
    return parallel_limit_setting(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::size_t effective_parallel_limit(std::optional<std::size_t> engine_setting) {
    std::size_t const limit = engine_setting.value_or(kDefaultParallelTools);
    // A setting of 0 becomes 1, and 1000 becomes 256.
    return std::clamp<std::size_t>(limit, 1, kMaxParallelTools);
}

} // namespace nimbrell::engine
