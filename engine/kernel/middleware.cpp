/*
 * Builds the blocking decision a middleware returns to refuse a call, copying the reason text.
 */
#include "engine/kernel/middleware.hpp"

#include <string>

namespace nimbrell::hook {

MiddlewareDecision block_outcome(std::string_view text) {
    return MiddlewareDecision::Block{std::string(text)};
}

} // namespace nimbrell::hook
