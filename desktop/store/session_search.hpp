// Session search: the query the store runs on the trigram full-text table and the excerpt shown
// with each hit. Queries of three characters or more go through the trigram index as one quoted
// FTS5 phrase (so no query text is ever read as FTS5 syntax); shorter ones, which a trigram index
// cannot serve, are a LIKE substring test with every wildcard escaped.
//
// search_rows blocks on SQLite: call it from the runtime's blocking pool.
#pragma once

#include "desktop/store/session_store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::session_store {

// A summary row (empty body, no display) with the session's indexed text.
struct SearchRow {
    SessionRow row;
    std::string text;
};

// The sessions whose indexed text contains the trimmed query, most recently changed first, at most
// `limit`; only those whose `working_dir` is `working_dir` when one is given. A blank query gives
// nothing without touching the database.
[[nodiscard]] std::expected<std::vector<SearchRow>, std::string>
search_rows(Connection& db, std::string_view query, std::int64_t limit, std::optional<std::string_view> working_dir);

// The LIKE pattern of a short query: backslashes doubled, then "%" and "_" escaped with a
// backslash, all between two "%".
[[nodiscard]] std::string like_pattern(std::string_view query);
// The MATCH phrase of a longer query: double quotes doubled, the whole between double quotes.
[[nodiscard]] std::string match_phrase(std::string_view query);

// The text when it has at most 96 characters, else its first 96 characters and "…".
[[nodiscard]] std::string clip_snippet(std::string_view text);
// The text's words (runs of non-white-space characters) joined by single blanks.
[[nodiscard]] std::string collapse_whitespace(std::string_view text);
// The excerpt of a hit: about 20 characters either side of the first case-insensitive occurrence
// of the trimmed query in the collapsed text, with "…" where the text goes on; the clipped text
// when the query does not occur.
[[nodiscard]] std::string match_snippet(std::string_view indexed_text, std::string_view query);

} // namespace korvane::session_store
