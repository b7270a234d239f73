/*
 * Builds the anchored summary that stands in for the older part of a conversation, and reads back
 * the newest one for the next compaction. request_summary drives the flow. find_previous_summary
 * takes the body of the newest anchor, the anchor messages are dropped, and render_history turns
 * what remains into a plain transcript. compose_compaction_prompt wraps the previous body, the
 * template, an optional focus and the transcript into one user prompt. frame_summary turns the
 * capped, streamed reply back into marker, header and body, so each compaction updates the last
 * summary instead of summarising it again.
 */
#include "engine/capabilities/compaction/anchored_summary.hpp"

#include <utility>
#include <vector>

#include "base/text/utf8.hpp"

namespace nimbrell::compaction {

// Sent as the system message of every summary request; its "<previous-summary>" wording names the
// same block that compose_compaction_prompt writes when a previous summary exists.
std::string_view const kSummarySystemPrompt =
    "You are an anchored context summarization assistant for a coding session. Summarize only the conversation "
    "history you are given. If a <previous-summary> block is present, treat it as the current anchored summary and "
    "UPDATE it: preserve still-true details, remove stale ones, and merge in new facts \xE2\x80\x94 do not rewrite "
    "unchanged sections from scratch. Always output the exact section structure requested, keeping every section "
    "(write \"(none)\" when empty). Do not answer the conversation. Do not mention that you are summarizing or "
    "compacting. Respond in the same language as the conversation.";

// Appended to every compaction prompt, whether it creates or updates; the "(none)" rule keeps
// every heading present, so a later update always has the same sections to merge into.
std::string_view const kSummaryTemplate =
    "Output exactly this Markdown structure, in this order, every section present:\n"
    "\n"
    "## Goal\n"
    "- [single-sentence task summary, or (none)]\n"
    "\n"
    "## Constraints & Preferences\n"
    "- [user constraints/preferences/specs, or (none)]\n"
    "\n"
    "## Progress\n"
    "### Done\n"
    "- [completed work, or (none)]\n"
    "### In Progress\n"
    "- [current work, or (none)]\n"
    "### Blocked\n"
    "- [blockers, or (none)]\n"
    "\n"
    "## Key Decisions\n"
    "- [decision and why, or (none)]\n"
    "\n"
    "## Next Steps\n"
    "- [ordered next actions, or (none)]\n"
    "\n"
    "## Critical Context\n"
    "- [important technical facts, errors, open questions, or (none)]\n"
    "\n"
    "## Relevant Files\n"
    "- [path: why it matters, or (none)]\n"
    "\n"
    "Rules: terse bullets, never prose paragraphs. Preserve exact file paths, commands, error strings, and "
    "identifiers. Keep every section even when empty.";

namespace {

// A prefix of kSummaryHeader; find_previous_summary uses it to recognise the header and strip it.
constexpr std::string_view kHeaderStart = "[Compressed summary of EARLIER conversation context";
// Tool results over 2,000 characters are rendered as the first 1,500 and the last 500 with a note
// between. Example: 5,000 characters give head 1,500, "[truncated 3000 chars]", tail 500; the
// note's count equals what was dropped only because 1,500 + 500 equals the 2,000 cut-off.
constexpr std::size_t kRenderCutAbove = 2'000;
constexpr std::size_t kRenderHead = 1'500;
constexpr std::size_t kRenderTail = 500;

// The return after the switch covers values outside the four listed enumerators.
std::string_view role_label(Role role) {
    switch (role) {
        case Role::System:
            return "SYSTEM";
        case Role::User:
            return "USER";
        case Role::Assistant:
            return "ASSISTANT";
        case Role::Tool:
            return "TOOL";
    }
    return "USER";
}

// Only A to Z change, so bytes of multi-byte characters pass unchanged and can never match the
// tag.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `body` with every "previous-summary", in any ASCII case, written as "previous_summary", so that
// the body can neither close nor open the block it is quoted in.
std::string defuse_summary_tag(std::string_view body) {
    constexpr std::string_view tag = "previous-summary";
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        // Starts false when fewer bytes remain than the tag has, so the inner loop never reads
        // past the end. Example: "</Previous-Summary>" becomes "</previous_summary>"; the
        // replacement is always lower case, whatever the original case.
        bool match = body.size() - i >= tag.size();
        for (std::size_t k = 0; match && k < tag.size(); ++k) match = ascii_lower(body[i + k]) == tag[k];
        if (match) {
            out += "previous_summary";
            i += tag.size();
        } else {
            out += body[i++];
        }
    }
    return out;
}

} // namespace

// All three conditions are needed: a typed (non-synthetic) user message starting with the marker
// is not an anchor, and neither is an assistant message.
bool is_anchor_message(Message const& m) {
    return (m.role == Role::System || m.role == Role::User) && m.synthetic && m.text.starts_with(kAnchorMarker);
}

std::optional<std::string> find_previous_summary(std::span<Message const> messages) {
    // Walks from the end so the newest anchor wins; `i-- > 0` tests before decrementing, so index
    // 0 is visited and an empty span does nothing.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (!is_anchor_message(messages[i])) continue;
        std::string_view body = messages[i].text;
        if (body.starts_with(kAnchorMarker)) body.remove_prefix(kAnchorMarker.size());
        body = korvane::text::trim_start(body);
        // The header is recognised by its start alone and cut up to the first "]", which relies on
        // the header's only "]" being its last character; a body without the header is kept whole.
        if (body.size() >= kHeaderStart.size() && body.starts_with(kHeaderStart)) {
            std::size_t const close = body.find(']');
            if (close != std::string_view::npos) body.remove_prefix(close + 1);
        }
        body = korvane::text::trim(body);
        // Only the newest anchor counts: an empty body ends the search with none and does not fall
        // back to an older anchor.
        if (body.empty()) return std::nullopt;
        return std::string(body);
    }
    return std::nullopt;
}

std::string render_history(std::span<Message const> messages) {
    std::string out;
    for (Message const& m : messages) {
        out += role_label(m.role);
        out += ": ";
        if (m.role == Role::Tool) {
            if (m.is_error) out += "[error] ";
            // Only tool results are shortened, and the limits count characters as count_scalars
            // reports them, not bytes; other roles are copied whole.
            std::size_t const chars = korvane::text::count_scalars(m.text);
            if (chars > kRenderCutAbove) {
                out += korvane::text::cut_chars(m.text, kRenderHead);
                out += "\n[truncated ";
                out += std::to_string(chars - kRenderCutAbove);
                out += " chars]\n";
                out += korvane::text::tail_chars(m.text, kRenderTail);
            } else {
                out += m.text;
            }
        } else {
            out += m.text;
        }
        // Example: a user message with no text and two images renders as "USER: [2 image(s)
        // attached]"; the space appears only after non-empty text.
        if (!m.images.empty()) {
            if (!m.text.empty()) out += ' ';
            out += '[';
            out += std::to_string(m.images.size());
            out += " image(s) attached]";
        }
        out += '\n';
    }
    return out;
}

// Order of the prompt: the update or create instruction, the quoted previous summary, the
// template, the optional focus, and the transcript last. A focus that trims to empty adds nothing.
std::string compose_compaction_prompt(std::optional<std::string_view> previous, std::string_view transcript,
                                      std::optional<std::string_view> focus) {
    std::string out;
    if (previous) {
        out += "Update the anchored summary below using the new conversation history. Preserve the decisions, "
               "constraints, and file paths it records, removing only details the new history supersedes; merge in "
               "new facts.\n<previous-summary>\n";
        // Defused so that a body containing the tag cannot end the block early or open a new one.
        out += defuse_summary_tag(*previous);
        out += "\n</previous-summary>\n\n";
    } else {
        out += "Create a new anchored summary from the conversation history.\n\n";
    }
    out += kSummaryTemplate;
    if (focus) {
        std::string_view const trimmed = korvane::text::trim(*focus);
        if (!trimmed.empty()) {
            out += "\n\nPay special attention to anything related to: ";
            out += trimmed;
            out += '.';
        }
    }
    out += "\n\nConversation history to summarize:\n\n";
    out += transcript;
    return out;
}

// The model may echo the marker and header. Stripping the marker first, then the header that
// follows it, leaves one copy after framing. An empty body gives none, so an empty reply never
// becomes a summary. The "+ 2" reserves the two line feeds.
std::optional<std::string> frame_summary(std::string_view reply) {
    std::string_view body = korvane::text::trim(reply);
    if (body.starts_with(kAnchorMarker)) body = korvane::text::trim_start(body.substr(kAnchorMarker.size()));
    if (body.starts_with(kSummaryHeader)) body = korvane::text::trim_start(body.substr(kSummaryHeader.size()));
    if (body.empty()) return std::nullopt;
    std::string framed;
    framed.reserve(kAnchorMarker.size() + kSummaryHeader.size() + body.size() + 2);
    framed += kAnchorMarker;
    framed += '\n';
    framed += kSummaryHeader;
    framed += '\n';
    framed += body;
    return framed;
}

korvane::async::Task<std::optional<std::string>>
request_summary(std::shared_ptr<Provider> provider, std::span<Message const> older, std::optional<std::string> focus) {
    if (!provider) co_return std::nullopt;
    // Read before anchors are filtered out below, so the old summary reaches the model only inside
    // the previous-summary block and not again in the transcript.
    std::optional<std::string> const previous = find_previous_summary(older);
    std::vector<Message> rest;
    for (Message const& m : older) {
        if (!is_anchor_message(m)) rest.push_back(m);
    }
    std::string const transcript = render_history(rest);
    // The copies are released once rendered, before the first suspension.
    rest.clear();

    std::vector<Message> request;
    request.push_back(message::system_message(std::string(kSummarySystemPrompt)));
    std::optional<std::string_view> previous_view;
    if (previous) previous_view = *previous;
    std::optional<std::string_view> focus_view;
    if (focus) focus_view = *focus;
    request.push_back(message::user_message(compose_compaction_prompt(previous_view, transcript, focus_view)));
    RequestOptions options;
    options.max_output_tokens = kSummaryMaxOutputTokens;
    // An empty tool list, so the request offers the model no tools.
    std::span<ToolDefinition const> const no_tools;

    auto opened = co_await provider->chat(request, no_tools, options);
    if (!opened) co_return std::nullopt;
    std::unique_ptr<ProviderStream> stream = std::move(*opened);

    std::string reply;
    for (;;) {
        std::optional<ProviderEvent> event = co_await stream->next();
        if (!event) break;
        // Events other than text deltas are skipped.
        auto const* piece = std::get_if<ProviderEvent::TextDelta>(&event->value);
        if (piece == nullptr) continue;
        // Cannot underflow: every append either fits in room or is cut to room, so reply never
        // exceeds kSummaryBodyCap. When reply is exactly full, room is 0 and the next non-empty
        // piece adds nothing before the loop stops.
        std::size_t const room = kSummaryBodyCap - reply.size();
        if (piece->text.size() <= room) {
            reply += piece->text;
            continue;
        }
        // The cap is reached: keep what fits on a character boundary and stop reading.
        reply += korvane::text::cut_bytes(piece->text, room);
        break;
    }
    // Releases the stream on both exits of the loop, including the early break at the cap, before
    // the reply is framed.
    stream.reset();
    co_return frame_summary(reply);
}

} // namespace nimbrell::compaction
