// How many calls of a tool batch run at once. The engine builder takes the setting from the
// `NIMBRELL_MAX_PARALLEL_TOOLS` environment variable when it is made (a host may set its own);
// the batch only applies the engine's setting within the ceiling.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbrell::engine {

// The parallel limit without a setting, and its ceiling.
inline constexpr std::size_t kDefaultParallelTools = 4;
inline constexpr std::size_t kMaxParallelTools = 256;

// The parallel limit a value of `NIMBRELL_MAX_PARALLEL_TOOLS` gives: a decimal count with an
// optional "+", not 0; anything else (absent included) gives 4. Not yet capped at 256.
[[nodiscard]] std::size_t parse_parallel_limit(std::optional<std::string_view> value);
// The engine setting a value of the variable gives: none when it is absent, else
// `parse_parallel_limit` of it.
[[nodiscard]] std::optional<std::size_t> parallel_limit_setting(std::optional<std::string_view> value);
// `parallel_limit_setting` of the process's `NIMBRELL_MAX_PARALLEL_TOOLS`; read by the engine
// builder when it is made, never while a batch runs.
[[nodiscard]] std::optional<std::size_t> parallel_limit_from_env();
// The number of calls a batch runs at once: the engine's setting or else 4, within [1, 256].
[[nodiscard]] std::size_t effective_parallel_limit(std::optional<std::size_t> engine_setting);

} // namespace nimbrell::engine
