// The last events of a streamed reply: what the think-tag splitter still holds when the body ends
// (a partial tag, an unclosed think block) and the one `Finish` that closes the reply.
#pragma once

#include <vector>

#include "engine/capabilities/provider/reasoning.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::provider {

// The events of what the splitter still holds: a text event and then a reasoning event, each only
// when not empty.
[[nodiscard]] std::vector<ProviderEvent> flush_think_buffer(ThinkSplitter& splitter);

// The end of a reply, once: the flushed splitter and a `Finish` (length set when the reply hit the
// output limit). Empty when `finished` is already set; sets it.
[[nodiscard]] std::vector<ProviderEvent> finish_stream(ThinkSplitter& splitter, bool length, bool& finished);

} // namespace nimbrell::provider
