/*
 * Produces the diff edit_file reports. Lines are interned to integer ids, the Myers class marks
 * each old line removed or kept and each new line added or kept, diff_lines turns those marks into
 * merged Delete, Insert and Equal runs, unified_diff groups the changed runs into hunks with up to
 * three context lines, and change_diff cuts the text to 60 lines. The search runs against a
 * steady-clock deadline fixed before it starts; whatever is still unsolved when it passes is
 * marked removed and inserted whole.
 */
#include "engine/capabilities/tools/edit/change_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace nimbrell::edit {

namespace {

using Clock = std::chrono::steady_clock;

// Context lines on each side of a change; a kept gap of at most twice this lets two changes share
// one hunk.
constexpr std::size_t kContext = 3;
constexpr std::size_t kShownLines = 60;
constexpr auto kBudget = std::chrono::milliseconds(200);

// Myers' linear-space diff over line ids: finds a middle snake, then solves both halves. Each
// changed line is marked in `removed` (old side) or `added` (new side).
class Myers {
public:
    Myers(std::vector<std::uint32_t> const& a, std::vector<std::uint32_t> const& b, Clock::time_point deadline)
        : a_(a), b_(b), deadline_(deadline), removed_(a.size(), false), added_(b.size(), false) {}

    void run() {
        // An edit changes a small part of a large file: size the search vectors for what is left
        // between the common head and tail, which bounds every smaller problem below.
        std::size_t head = 0;
        while (head < a_.size() && head < b_.size() && a_[head] == b_[head]) ++head;
        // The tail stops where the head ended, so no line is claimed twice: for old "a" against
        // new "a", "a" the head takes one line and leaves the tail nothing on the old side.
        std::size_t tail = 0;
        while (tail < a_.size() - head && tail < b_.size() - head &&
               a_[a_.size() - 1 - tail] == b_[b_.size() - 1 - tail])
            ++tail;
        // Diagonals k run from -offset_ to offset_: two 1000-line files differing in four middle
        // lines on each side give offset_ = 4 + 4 + 2 = 10 and vectors of 21 entries, reused by
        // every smaller subproblem.
        offset_ = static_cast<std::ptrdiff_t>(a_.size() + b_.size() - 2 * (head + tail)) + 2;
        forward_.assign(static_cast<std::size_t>(2 * offset_ + 1), 0);
        backward_.assign(forward_.size(), 0);
        conquer(head, a_.size() - tail, head, b_.size() - tail);
    }

    [[nodiscard]] std::vector<bool> const& removed() const { return removed_; }
    [[nodiscard]] std::vector<bool> const& added() const { return added_; }

private:
    void conquer(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) {
            ++a0;
            ++b0;
        }
        while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) {
            --a1;
            --b1;
        }
        if (a0 == a1 || b0 == b1) {
            mark(a0, a1, b0, b1);
            return;
        }
        std::optional<std::pair<std::size_t, std::size_t>> const split = middle_snake(a0, a1, b0, b1);
        // Out of time (or, defensively, a split that would not shrink the problem): show the rest
        // as removed and inserted whole. Still a correct diff, only not a minimal one.
        if (!split || split->first < a0 || split->first > a1 || split->second < b0 || split->second > b1 ||
            (split->first == a0 && split->second == b0) || (split->first == a1 && split->second == b1)) {
            mark(a0, a1, b0, b1);
            return;
        }
        conquer(a0, split->first, b0, split->second);
        conquer(split->first, a1, split->second, b1);
    }

    void mark(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        for (std::size_t i = a0; i < a1; ++i) removed_[i] = true;
        for (std::size_t j = b0; j < b1; ++j) added_[j] = true;
    }

    std::ptrdiff_t& vf(std::ptrdiff_t k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
    std::ptrdiff_t& vb(std::ptrdiff_t k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

    // A point on a shortest edit path through [a0, a1) x [b0, b1), in absolute indexes.
    std::optional<std::pair<std::size_t, std::size_t>> middle_snake(std::size_t a0, std::size_t a1, std::size_t b0,
                                                                    std::size_t b1) {
        auto const n = static_cast<std::ptrdiff_t>(a1 - a0);
        auto const m = static_cast<std::ptrdiff_t>(b1 - b0);
        std::ptrdiff_t const delta = n - m;
        bool const odd = (delta & 1) != 0;
        auto const at_a = [&](std::ptrdiff_t x) { return a_[a0 + static_cast<std::size_t>(x)]; };
        auto const at_b = [&](std::ptrdiff_t y) { return b_[b0 + static_cast<std::size_t>(y)]; };
        auto const point = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
            return std::pair{a0 + static_cast<std::size_t>(x), b0 + static_cast<std::size_t>(y)};
        };

        // Seeds the d = 0 step, which reads diagonal 1 and so starts both searches at x = 0. The
        // vectors are not cleared between calls: each later step reads only diagonals written one
        // step earlier in this call.
        vf(1) = 0;
        vb(1) = 0;
        // Both searches advance together, so they meet within half the largest possible edit
        // count; e.g. n = 3, m = 4 gives d_max = 4.
        std::ptrdiff_t const d_max = (n + m + 1) / 2;
        for (std::ptrdiff_t d = 0; d <= d_max; ++d) {
            if (Clock::now() > deadline_) return std::nullopt;
            for (std::ptrdiff_t k = -d; k <= d; k += 2) {
                // Takes the farther-reaching neighbour: from k + 1 by a step down (an insertion, x
                // unchanged) or from k - 1 by a step right (a removal, x + 1); at k = -d and k = d
                // only one neighbour exists.
                std::ptrdiff_t x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
                std::ptrdiff_t y = x - k;
                std::ptrdiff_t const x0 = x;
                std::ptrdiff_t const y0 = y;
                while (x >= 0 && y >= 0 && x < n && y < m && at_a(x) == at_b(y)) {
                    ++x;
                    ++y;
                }
                vf(k) = x;
                // With an odd delta the paths can only meet in the forward pass: the range limits
                // the check to diagonals the backward search reached at step d - 1, and forward
                // plus backward reach of at least n means they overlap. The point before the snake
                // is returned, and the second half strips the snake as its common head.
                if (odd && k >= delta - (d - 1) && k <= delta + (d - 1) && vf(k) + vb(delta - k) >= n)
                    return point(x0, y0);
            }
            for (std::ptrdiff_t k = -d; k <= d; k += 2) {
                std::ptrdiff_t x = (k == -d || (k != d && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
                std::ptrdiff_t y = x - k;
                while (x >= 0 && y >= 0 && x < n && y < m && at_a(n - 1 - x) == at_b(m - 1 - y)) {
                    ++x;
                    ++y;
                }
                vb(k) = x;
                // With an even delta the meeting shows in the backward pass; backward points count
                // from the ends, so (x, y) maps to (n - x, m - y) in forward terms.
                if (!odd && k >= delta - d && k <= delta + d && vb(k) + vf(delta - k) >= n) return point(n - x, m - y);
            }
        }
        return std::nullopt;
    }

    std::vector<std::uint32_t> const& a_;
    std::vector<std::uint32_t> const& b_;
    Clock::time_point deadline_;
    std::vector<bool> removed_;
    std::vector<bool> added_;
    std::ptrdiff_t offset_ = 0;
    std::vector<std::ptrdiff_t> forward_;
    std::vector<std::ptrdiff_t> backward_;
};

// The lines of `text`, each with its line feed (the last one may have none).
std::vector<std::string_view> lines_with_ends(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t const feed = text.find('\n', start);
        std::size_t const end = feed == std::string_view::npos ? text.size() : feed + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// "start,count" of a hunk side; a single line is just its number, an empty side names the line
// before it.
std::string hunk_range(std::size_t start, std::size_t count) {
    if (count == 1) return std::to_string(start + 1);
    return fmt::format("{},{}", count == 0 ? start : start + 1, count);
}

void append_line(std::string& out, char sign, std::string_view line) {
    out += sign;
    out.append(line);
    if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

} // namespace

std::vector<DiffOp> diff_lines(std::vector<std::string_view> const& a, std::vector<std::string_view> const& b,
                               Clock::duration budget) {
    // Lines compared as small ids: the search compares the same lines many times.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    auto const intern = [&](std::vector<std::string_view> const& lines) {
        std::vector<std::uint32_t> out;
        out.reserve(lines.size());
        for (std::string_view const line : lines)
            out.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
        return out;
    };
    std::vector<std::uint32_t> const a_ids = intern(a);
    std::vector<std::uint32_t> const b_ids = intern(b);
    Myers myers(a_ids, b_ids, Clock::now() + budget);
    myers.run();

    // Walk both sides: removals first, then insertions, then the kept lines up to the next change.
    std::vector<DiffOp> ops;
    // Empty runs are dropped and a run of the same kind as the last op is folded into it, so every
    // op has a count of at least one.
    auto const push = [&](DiffOp::Kind kind, std::size_t i, std::size_t j, std::size_t count) {
        if (count == 0) return;
        if (!ops.empty() && ops.back().kind == kind)
            ops.back().count += count;
        else
            ops.push_back({kind, i, j, count});
    };
    std::size_t i = 0;
    std::size_t j = 0;
    // Each round takes the removed run at i, the added run at j, then lines unmarked on both
    // sides, which pair up in order. E.g. old marks [F,T,F] and new marks [F,T,T,F] give Equal 1,
    // Delete 1, Insert 2, Equal 1.
    while (i < a.size() || j < b.size()) {
        std::size_t run = 0;
        while (i + run < a.size() && myers.removed()[i + run]) ++run;
        push(DiffOp::Kind::Delete, i, j, run);
        i += run;
        run = 0;
        while (j + run < b.size() && myers.added()[j + run]) ++run;
        push(DiffOp::Kind::Insert, i, j, run);
        j += run;
        run = 0;
        while (i + run < a.size() && j + run < b.size() && !myers.removed()[i + run] && !myers.added()[j + run]) ++run;
        push(DiffOp::Kind::Equal, i, j, run);
        i += run;
        j += run;
    }
    return ops;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, Clock::duration budget) {
    std::vector<std::string_view> const a = lines_with_ends(old_text);
    std::vector<std::string_view> const b = lines_with_ends(new_text);
    std::vector<DiffOp> const ops = diff_lines(a, b, budget);

    // Stretches of changed ops; between two neighbours there is exactly one Equal op.
    std::vector<std::pair<std::size_t, std::size_t>> changes;
    for (std::size_t k = 0; k < ops.size(); ++k) {
        if (ops[k].kind == DiffOp::Kind::Equal) continue;
        if (!changes.empty() && changes.back().second + 1 == k)
            changes.back().second = k;
        else
            changes.emplace_back(k, k);
    }

    std::string out;
    for (std::size_t c = 0; c < changes.size();) {
        // A hunk takes in every following change whose context would touch or overlap its own.
        std::size_t const first = changes[c].first;
        std::size_t last = changes[c].second;
        // ops[last + 1] is the Equal run after the current stretch; six or fewer kept lines there
        // let the next stretch join, since three trailing and three leading context lines would
        // meet, while seven start a new hunk.
        for (++c; c < changes.size() && ops[last + 1].count <= 2 * kContext; ++c) last = changes[c].second;

        std::size_t const lead = first > 0 ? std::min(kContext, ops[first - 1].count) : 0;
        std::size_t const trail = last + 1 < ops.size() ? std::min(kContext, ops[last + 1].count) : 0;
        std::size_t const old_start = ops[first].old_index - lead;
        std::size_t const new_start = ops[first].new_index - lead;
        std::size_t old_count = lead + trail;
        std::size_t new_count = lead + trail;
        for (std::size_t k = first; k <= last; ++k) {
            if (ops[k].kind != DiffOp::Kind::Insert) old_count += ops[k].count;
            if (ops[k].kind != DiffOp::Kind::Delete) new_count += ops[k].count;
        }
        out += fmt::format("@@ -{} +{} @@\n", hunk_range(old_start, old_count), hunk_range(new_start, new_count));
        for (std::size_t i = old_start; i < ops[first].old_index; ++i) append_line(out, ' ', a[i]);
        for (std::size_t k = first; k <= last; ++k) {
            DiffOp const& op = ops[k];
            for (std::size_t n = 0; n < op.count; ++n) {
                if (op.kind == DiffOp::Kind::Insert)
                    append_line(out, '+', b[op.new_index + n]);
                else
                    append_line(out, op.kind == DiffOp::Kind::Delete ? '-' : ' ', a[op.old_index + n]);
            }
        }
        for (std::size_t n = 0; n < trail; ++n) append_line(out, ' ', a[ops[last + 1].old_index + n]);
    }
    // Drops the final feed and any white space at the very end, so the text ends on its last line
    // and equal inputs give an empty string.
    out.resize(korvane::text::trim_end(out).size());
    return out;
}

std::string change_diff(std::string_view old_text, std::string_view new_text) {
    std::string const diff = unified_diff(old_text, new_text, kBudget);
    std::size_t lines = 0;
    std::size_t cut = std::string::npos;
    // Counts lines as feeds plus one and notes where the 60th line ends; when that line has no
    // feed the diff is exactly 60 lines and is returned whole below.
    for (std::size_t at = 0; at <= diff.size();) {
        std::size_t const feed = diff.find('\n', at);
        ++lines;
        if (lines == kShownLines) cut = feed;
        if (feed == std::string::npos) break;
        at = feed + 1;
    }
    if (lines <= kShownLines) return diff;
    // E.g. a 75-line diff keeps its first 60 lines and ends with "… (15 more diff lines)".
    return fmt::format("{}\n… ({} more diff lines)", diff.substr(0, cut), lines - kShownLines);
}

} // namespace nimbrell::edit
