/*
 * Turns stop reasons and compaction triggers into display text, and wraps the channel sends for
 * events and control messages. The send wrappers return whatever the channel hands back, and
 * emit_event discards it, so a host that has gone away never interrupts the engine.
 */
#include "engine/kernel/events.hpp"

namespace nimbrell {

// The switch has no default, so each enumerator needs its own case; a StopReason added without one
// falls through to the placeholder text.
std::string_view to_string(StopReason reason) {
    switch (reason) {
        case StopReason::Stopped:
            return "Stopped";
        case StopReason::MaxRounds:
            return "MaxRounds";
        case StopReason::MaxContinuations:
            return "MaxContinuations";
        case StopReason::RepeatLoop:
            return "RepeatLoop";
        case StopReason::ToolLoopDetected:
            return "ToolLoopDetected";
        case StopReason::ProviderError:
            return "ProviderError";
        case StopReason::InternalError:
            return "InternalError";
        case StopReason::Timeout:
            return "Timeout";
        case StopReason::Cancelled:
            return "Cancelled";
        case StopReason::PromptRejected:
            return "PromptRejected";
        case StopReason::PolicyDenied:
            return "PolicyDenied";
        case StopReason::RateLimited:
            return "RateLimited";
        case StopReason::StoppedByPolicy:
            return "StoppedByPolicy";
        case StopReason::RunawayFuse:
            return "RunawayFuse";
        case StopReason::InvariantViolated:
            return "InvariantViolated";
    }
    // Only a value forged by a cast lands here; print something rather than nothing.
    return "StopReason(?)";
}

std::ostream& operator<<(std::ostream& out, StopReason reason) {
    return out << to_string(reason);
}

std::string_view compaction_trigger_label(CompactionTrigger const& trigger) {
    // Label has one overload per trigger alternative, and std::visit requires all three, so a new
    // trigger kind will not build until it gets a label.
    struct Label {
        std::string_view operator()(CompactionTrigger::Auto const&) const { return "auto"; }
        std::string_view operator()(CompactionTrigger::Manual const&) const { return "manual"; }
        std::string_view operator()(CompactionTrigger::Overflow const&) const { return "overflow"; }
    };
    return std::visit(Label{}, trigger.value);
}

// Moves the event into the channel; the result holds it only when no receiver remains.
std::optional<EngineEvent> unbounded_send_engine_event(EngineEventSender const& sender, EngineEvent event) {
    return sender.send(std::move(event));
}

// Same contract for control messages: an engaged result means no turn task listens.
std::optional<TurnControl> unbounded_send_turn_control(TurnControlSender const& sender, TurnControl message) {
    return sender.send(std::move(message));
}

namespace engine {

void emit_event(EngineEventSender const& sender, EngineEvent event) {
    // A host that stopped listening does not stop the engine: the handed-back event dies here.
    (void)unbounded_send_engine_event(sender, std::move(event));
}

} // namespace engine
} // namespace nimbrell
