// SQLiteCpp reports failures by throwing; the store's operations report them as values. Every
// public operation of the store runs its statements through `sqlite_call`, which turns an exception
// into its message text (SQLite's own message for a database error).
#pragma once

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvane::session_store {

// Runs f and returns its value, or the message of whatever it threw.
template <class F>
[[nodiscard]] auto sqlite_call(F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(f)();
            return {};
        } else {
            return std::forward<F>(f)();
        }
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// Strict readers of one result column: a NULL where a value is required, or a value of another
// storage class, throws (and so ends the query) instead of reading as "" or 0.
[[nodiscard]] std::string column_text(SQLite::Statement& row, int index);
[[nodiscard]] std::optional<std::string> column_optional_text(SQLite::Statement& row, int index);
[[nodiscard]] std::int64_t column_int(SQLite::Statement& row, int index);
[[nodiscard]] std::optional<std::int64_t> column_optional_int(SQLite::Statement& row, int index);

// Binds an optional value, NULL when absent. Texts are bound without a copy: the value must live
// until the statement has run.
void bind_optional(SQLite::Statement& statement, int index, std::optional<std::string> const& value);
void bind_optional(SQLite::Statement& statement, int index, std::optional<std::int64_t> const& value);
// Binds a copy of `text` as text (for short texts; long ones go through bindNoCopy of a std::string).
void bind_text_view(SQLite::Statement& statement, int index, std::string_view text);

} // namespace korvane::session_store
