/*
 * Implements the compactor that plans nothing and never announces, plus a factory returning a
 * fresh shared instance.
 */
#include "engine/kernel/compaction.hpp"

namespace nimbrell {

korvane::async::Task<CompactionPlan> NullCompactor::compact(CompactionRequest const&) {
    // An empty plan removes the empty range from 0 to 0.
    co_return CompactionPlan{};
}

bool NullCompactor::announces(CompactionRequest const&) const {
    return false;
}

namespace compaction {

std::shared_ptr<Compactor> null_compactor() {
    return std::make_shared<NullCompactor>();
}

} // namespace compaction
} // namespace nimbrell
