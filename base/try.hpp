// Propagation of `std::expected` errors. One family for plain functions (`TRY`, `TRY_ASSIGN`) and
// one for coroutines (`CO_TRY`, `CO_TRY_ASSIGN`). No statement expressions: g++ 12 miscompiles them
// inside coroutines, so each macro is a plain statement.
//
//   TRY(write_file_atomic(path, text));          // returns the error on failure
//   TRY_ASSIGN(auto text, read_file(path));      // declares `text` from the value
#pragma once

#include <expected>
#include <utility>

#define KORVANE_TRY_CONCAT_INNER(a, b) a##b
#define KORVANE_TRY_CONCAT(a, b) KORVANE_TRY_CONCAT_INNER(a, b)
#define KORVANE_TRY_TMP KORVANE_TRY_CONCAT(korvane_try_result_, __LINE__)

// Evaluates `expr` (an expected); on error returns the error from the enclosing function.
#define TRY(expr)                                                                                                      \
    do {                                                                                                               \
        auto&& korvane_try_r = (expr);                                                                                 \
        if (!korvane_try_r) return std::unexpected(std::move(korvane_try_r).error());                                  \
    } while (0)

// Declares `decl` from the value of `expr`, or returns its error from the enclosing function.
#define TRY_ASSIGN(decl, expr)                                                                                         \
    auto&& KORVANE_TRY_TMP = (expr);                                                                                   \
    if (!KORVANE_TRY_TMP) return std::unexpected(std::move(KORVANE_TRY_TMP).error());                                  \
    decl = std::move(KORVANE_TRY_TMP).value()

// Coroutine forms of the two above.
#define CO_TRY(expr)                                                                                                   \
    do {                                                                                                               \
        auto&& korvane_try_r = (expr);                                                                                 \
        if (!korvane_try_r) co_return std::unexpected(std::move(korvane_try_r).error());                               \
    } while (0)

#define CO_TRY_ASSIGN(decl, expr)                                                                                      \
    auto&& KORVANE_TRY_TMP = (expr);                                                                                   \
    if (!KORVANE_TRY_TMP) co_return std::unexpected(std::move(KORVANE_TRY_TMP).error());                               \
    decl = std::move(KORVANE_TRY_TMP).value()
