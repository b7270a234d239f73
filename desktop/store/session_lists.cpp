/*
 * Turns stored session rows into front-end summaries and serves the list, count, search, rename
 * and fork-origin reads. Every public call opens its own default connection. The list calls share
 * list_with, which runs one row query and maps each row through session_row_to_summary. Renaming
 * runs inside an immediate transaction. It rewrites the name in the body when the body parses,
 * then upserts the row with fresh search text. summary_after_write then reads the committed row
 * back and falls back to the row as written.
 */
#include "desktop/store/session_lists.hpp"

#include "desktop/store/session_body.hpp"
#include "desktop/store/session_mutation.hpp"
#include "desktop/store/session_search.hpp"
#include "desktop/store/transaction.hpp"
#include "desktop/workspace/clock.hpp"

#include <algorithm>

namespace korvane::sessions {

namespace {

// The cast keeps the bit pattern, so a negative stored value such as -1 would come out as 2^64-1.
std::uint64_t unsigned_of(std::int64_t value) {
    return static_cast<std::uint64_t>(value);
}

// Keeps row order, so each list comes back in the order its query produced.
std::vector<forms::SessionSummary> summaries(std::vector<session_store::SessionRow> const& rows) {
    std::vector<forms::SessionSummary> out;
    out.reserve(rows.size());
    for (auto const& row : rows) out.push_back(session_row_to_summary(row));
    return out;
}

// Query is a callable taking a Connection& and returning expected rows. An error from opening or
// from the query is returned unchanged. The query runs before list_with returns, so views captured
// by reference only need to outlive the call.
template <class Query>
std::expected<std::vector<forms::SessionSummary>, std::string> list_with(Store const& store, Query query) {
    TRY_ASSIGN(session_store::Connection db, store.open_default());
    TRY_ASSIGN(std::vector<session_store::SessionRow> rows, query(db));
    return summaries(rows);
}

} // namespace

forms::SessionSummary session_row_to_summary(session_store::SessionRow const& row) {
    forms::SessionSummary s;
    s.id = row.id;
    s.name = row.name;
    s.working_dir = row.working_dir;
    s.created_at = unsigned_of(row.created_at);
    s.updated_at = unsigned_of(row.updated_at);
    // pinned_at stays empty unless the row has a pin time.
    if (row.pinned_at) s.pinned_at = unsigned_of(*row.pinned_at);
    s.message_count = unsigned_of(row.message_count);
    s.kind = forms::summary_kind(row.kind);
    s.model = row.model;
    s.permission_mode = forms::summary_permission_mode(row.permission);
    s.provider = row.provider;
    s.reasoning_effort = row.reasoning_effort;
    // With plan_generation 3, ready generation 3 gives true and 2 gives false. Generation 0 gives
    // false even when the ready generation is also 0.
    s.plan_ready = row.plan_generation > 0 && row.plan_ready_generation == row.plan_generation;
    // Any group_dir value counts, including an empty string.
    s.is_worktree = row.group_dir.has_value();
    s.group_dir = row.group_dir;
    s.project_id = row.project_id;
    s.expert = row.expert;
    s.anchor_capability_id = row.anchor_capability_id;
    s.anchor_plugin_version = row.anchor_plugin_version;
    s.anchor_descriptor_hash = row.anchor_descriptor_hash;
    return s;
}

std::expected<std::vector<forms::SessionSummary>, std::string> list_pinned_sessions(Store const& store) {
    return list_with(store, [](session_store::Connection& db) { return session_store::list_pinned_rows(db); });
}

std::expected<std::vector<forms::SessionSummary>, std::string> list_sessions_by_kind(Store const& store) {
    // Only rows of kind "general" are listed.
    return list_with(store,
                     [](session_store::Connection& db) { return session_store::list_rows_by_kind(db, "general"); });
}

std::expected<std::vector<forms::SessionSummary>, std::string> list_sessions_for_project(Store const& store,
                                                                                         std::string_view project_id) {
    // The lambda captures project_id by reference; it is safe only because list_with calls it
    // before returning.
    return list_with(
        store, [&](session_store::Connection& db) { return session_store::list_rows_for_project(db, project_id); });
}

std::expected<std::vector<forms::SessionSummary>, std::string> list_sessions_for_dir(Store const& store,
                                                                                     std::string_view folder) {
    return list_with(store,
                     [&](session_store::Connection& db) { return session_store::list_rows_for_dir(db, folder); });
}

std::expected<std::int64_t, std::string> count_sessions_for_dir(Store const& store, std::string_view folder) {
    TRY_ASSIGN(session_store::Connection db, store.open_default());
    return session_store::count_rows_for_dir(db, folder);
}

std::expected<std::int64_t, std::string> count_sessions_by_project(Store const& store, std::string_view project_id,
                                                                   std::string_view folder) {
    TRY_ASSIGN(session_store::Connection db, store.open_default());
    return session_store::count_rows_for_project_dir(db, project_id, folder);
}

std::expected<forms::SessionSummary, std::string> load_session_meta(Store const& store, std::string_view session_id) {
    TRY_ASSIGN(session_store::Connection db, store.open_default());
    TRY_ASSIGN(session_store::SessionRow row, get_session(db, session_id));
    return session_row_to_summary(row);
}

std::expected<std::vector<forms::SessionSearchHit>, std::string>
search_sessions(Store const& store, std::string_view query, std::int64_t limit,
                std::optional<std::string_view> working_dir) {
    TRY_ASSIGN(session_store::Connection db, store.open_default());
    // Each hit's snippet is cut from that row's stored text around the query.
    TRY_ASSIGN(std::vector<session_store::SearchRow> rows, session_store::search_rows(db, query, limit, working_dir));
    std::vector<forms::SessionSearchHit> hits;
    hits.reserve(rows.size());
    for (auto const& row : rows)
        hits.push_back(
            forms::SessionSearchHit{session_row_to_summary(row.row), session_store::match_snippet(row.text, query)});
    return hits;
}

std::expected<forms::SessionSummary, std::string> set_session_name(Store const& store, std::string_view session_id,
                                                                   std::string_view name) {
    TRY_ASSIGN(
        session_store::SessionRow written,
        in_immediate_transaction(
            store, [&](session_store::Connection& db) -> std::expected<session_store::SessionRow, std::string> {
                TRY_ASSIGN(session_store::SessionRow row, get_session(db, session_id));
                // Read once so the body's updated_at and the row's updated_at hold the same
                // instant.
                std::int64_t const now = clock::now_unix_millis();
                ParsedBody parsed = parse_session_body(row);
                // Stays null when the body is unusable, and the search text is then built from the
                // name alone.
                std::vector<nimbrell::Message> const* messages = nullptr;
                // When the body cannot be parsed, row.body keeps its stored bytes and only the
                // name and updated_at columns change.
                if (parsed.usable) {
                    parsed.session.name = std::string(name);
                    parsed.session.updated_at = static_cast<std::uint64_t>(now);
                    // A serialization error returns from the lambda before the upsert runs.
                    TRY_ASSIGN(row.body, forms::serialize_stored_session(parsed.session));
                    messages = &parsed.session.messages;
                }
                row.name = std::string(name);
                row.updated_at = now;
                // A function-local static, so the reference passed to build_fts_text has one
                // shared empty list to point at.
                static std::vector<nimbrell::Message> const none;
                TRY(session_store::upsert_session_row(db, row, build_fts_text(name, messages ? *messages : none)));
                return row;
            }));
    // Reached only after the transaction returned the written row.
    return summary_after_write(store, written);
}

// Uses a new connection. An open failure or a failed read both fall back to the row as written, so
// this never reports an error.
forms::SessionSummary summary_after_write(Store const& store, session_store::SessionRow const& written) {
    auto db = store.open_default();
    if (!db) return session_row_to_summary(written);
    auto row = get_session(*db, written.id);
    if (!row) return session_row_to_summary(written);
    return session_row_to_summary(*row);
}

std::expected<std::optional<ForkInfo>, std::string> forked_from_info(Store const& store, std::string_view session_id) {
    TRY_ASSIGN(session_store::Connection db, store.open_default());
    TRY_ASSIGN(session_store::SessionRow row, get_session(db, session_id));
    ParsedBody const parsed = parse_session_body(row);
    // A session without a fork origin gives a successful result holding an empty optional.
    if (!parsed.session.forked_from) return std::optional<ForkInfo>{};
    forms::ForkOrigin const& origin = *parsed.session.forked_from;
    // A missing parent row leaves parent empty rather than failing, but a database error is
    // returned.
    TRY_ASSIGN(std::optional<session_store::SessionRow> parent, session_store::get_session_row(db, origin.session_id));
    ForkInfo info;
    if (parent) info.parent = session_row_to_summary(*parent);
    // The boundary is the source's message count recorded at fork time.
    info.boundary = origin.message_count;
    info.is_worktree = origin.worktree;
    info.worktree_log = origin.worktree_log;
    return std::optional<ForkInfo>(std::move(info));
}

} // namespace korvane::sessions
