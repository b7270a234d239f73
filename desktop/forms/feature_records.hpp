// The records of single features: the reply that starts a code review and the diff scope the
// review and the diff view take, a review finding as the review event carries it, the diff lines
// the user reverts, the memory and instruction files of the settings, the approval request as the
// host reads it from the engine and the answer it sends back, and the dev server's status. Replies
// and payloads are compact with keys in declaration order, except the finding and the approval
// answer, which are written through a value (keys in ascending byte order).
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace korvane::forms {

// `review_start` started the review job under this id.
struct ReviewStarted {
    std::string review_id;
    friend bool operator==(ReviewStarted const&, ReviewStarted const&) = default;
};

// `review_start` holds the review until the user consents to a change set of this size; calling
// it again with "confirmToken" set to the id starts it.
struct ReviewNeedsConfirmation {
    std::string review_id;
    std::uint64_t files = 0;
    std::uint64_t diff_bytes = 0;
    std::string reason;    // to show the user
    std::string diff_hash; // identifies the diff
    friend bool operator==(ReviewNeedsConfirmation const&, ReviewNeedsConfirmation const&) = default;
};

// The reply of `review_start`, tagged by "kind" ("started", "needsConfirmation").
using ReviewStartReply = std::variant<ReviewStarted, ReviewNeedsConfirmation>;

// Which changes a diff or review covers: the argument "scope" of `review_start` and `git_diff`,
// tagged by "kind"; read only.
struct ScopeLastTurn {
    friend bool operator==(ScopeLastTurn const&, ScopeLastTurn const&) = default;
};
struct ScopeUnstaged {
    friend bool operator==(ScopeUnstaged const&, ScopeUnstaged const&) = default;
};
struct ScopeStaged {
    friend bool operator==(ScopeStaged const&, ScopeStaged const&) = default;
};
// The current work against the named branch.
struct ScopeBranch {
    std::string branch;
    friend bool operator==(ScopeBranch const&, ScopeBranch const&) = default;
};
// The changes of one commit.
struct ScopeCommit {
    std::string sha;
    friend bool operator==(ScopeCommit const&, ScopeCommit const&) = default;
};
using DiffScope = std::variant<ScopeLastTurn, ScopeUnstaged, ScopeStaged, ScopeBranch, ScopeCommit>;

// One finding of a review, an element of "findings" of "agent-review-findings"; written through a
// value. Texts the reviewer did not give are empty.
struct ReviewFindingView {
    std::string body;
    float confidence = 0;   // 0 to 1; null when not finite
    std::string file_path;  // relative to its project folder
    std::string file_stamp; // compared with `review_file_stamp` to tell the file changed since
    std::string folder_id;
    std::uint32_t line_end = 0;
    std::uint32_t line_start = 0;
    std::string priority; // "P0" to "P3"
    std::string suggested_code;
    std::string suggestion;
    std::string title;
    friend bool operator==(ReviewFindingView const&, ReviewFindingView const&) = default;
};

// One line of a diff hunk the user reverts (the argument "segment" of
// `git_revert_segment_worktree` is a list of them); read only.
struct DiffSegmentLine {
    std::string kind;                     // "add" or "del"
    std::optional<std::uint32_t> old_num; // a removed line's number in the old file
    std::optional<std::uint32_t> new_num; // an added line's number in the new file
    std::string text;                     // without its leading marker
    friend bool operator==(DiffSegmentLine const&, DiffSegmentLine const&) = default;
};

// The reply of `memory_load`.
struct MemoryInfo {
    std::string memory_path; // "memory.md" in the isolated home
    bool memory_exists = false;
    std::string memory_content;    // empty when the file does not exist
    std::string instructions_path; // "NIMBRELL.md" in the isolated home
    bool instructions_exists = false;
    std::string instructions_content;
    friend bool operator==(MemoryInfo const&, MemoryInfo const&) = default;
};

// What the engine asks approval for, as the host reads its request.
struct ApprovalRequest {
    std::string call_id;
    std::string tool;
    std::string args; // the call's arguments as JSON text
    std::optional<std::string> reason;
    bool allow_all_bash = false; // the user may allow every shell command from here on
    friend bool operator==(ApprovalRequest const&, ApprovalRequest const&) = default;
};

// What the user decided.
enum class ApprovalReplyDecision : std::uint8_t { Allow, AllowAlways, Deny };
inline constexpr std::array<std::string_view, 3> kApprovalReplyDecisionNames = {"allow", "allow_always", "deny"};

// The answer sent back into the waiting turn; written through a value.
struct ApprovalReply {
    ApprovalReplyDecision decision = ApprovalReplyDecision::Deny;
    std::optional<std::string> grant_scope; // left out when none
    bool remember = false;
    friend bool operator==(ApprovalReply const&, ApprovalReply const&) = default;
};

// The answer for the user's choice: "allow_always" and "allow" as they say, anything else deny;
// nothing is remembered and no scope is given.
[[nodiscard]] ApprovalReply approval_reply_for(std::string_view choice);

// The state of a dev server or preview.
enum class DevServerState : std::uint8_t { Stopped, Starting, Running, Error };
inline constexpr std::array<std::string_view, 4> kDevServerStateNames = {"stopped", "starting", "running", "error"};

// The payload of "dev-status" and the reply of `dev_status`; every key always written.
struct DevServerStatus {
    DevServerState status = DevServerState::Stopped;
    std::optional<std::string> url;     // none until known
    std::optional<std::string> message; // chiefly the error text
    std::optional<std::string> cmd;
    std::optional<std::string> working_dir;
    std::optional<std::string> session_id; // the page's own fixed ids for its previews
    friend bool operator==(DevServerStatus const&, DevServerStatus const&) = default;
};

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<ReviewStartReply> const& json_kind(std::type_identity<ReviewStartReply>);
[[nodiscard]] json::KindOf<DiffScope> const& json_kind(std::type_identity<DiffScope>);
[[nodiscard]] json::KindOf<ApprovalReplyDecision> const& json_kind(std::type_identity<ApprovalReplyDecision>);
[[nodiscard]] json::KindOf<DevServerState> const& json_kind(std::type_identity<DevServerState>);
[[nodiscard]] json::Record<ReviewStarted> const& json_record(std::type_identity<ReviewStarted>);
[[nodiscard]] json::Record<ReviewNeedsConfirmation> const& json_record(std::type_identity<ReviewNeedsConfirmation>);
[[nodiscard]] json::Record<ScopeLastTurn> const& json_record(std::type_identity<ScopeLastTurn>);
[[nodiscard]] json::Record<ScopeUnstaged> const& json_record(std::type_identity<ScopeUnstaged>);
[[nodiscard]] json::Record<ScopeStaged> const& json_record(std::type_identity<ScopeStaged>);
[[nodiscard]] json::Record<ScopeBranch> const& json_record(std::type_identity<ScopeBranch>);
[[nodiscard]] json::Record<ScopeCommit> const& json_record(std::type_identity<ScopeCommit>);
[[nodiscard]] json::Record<ReviewFindingView> const& json_record(std::type_identity<ReviewFindingView>);
[[nodiscard]] json::Record<DiffSegmentLine> const& json_record(std::type_identity<DiffSegmentLine>);
[[nodiscard]] json::Record<MemoryInfo> const& json_record(std::type_identity<MemoryInfo>);
[[nodiscard]] json::Record<ApprovalRequest> const& json_record(std::type_identity<ApprovalRequest>);
[[nodiscard]] json::Record<ApprovalReply> const& json_record(std::type_identity<ApprovalReply>);
[[nodiscard]] json::Record<DevServerStatus> const& json_record(std::type_identity<DevServerStatus>);

} // namespace korvane::forms
