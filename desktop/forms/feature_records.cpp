/*
 * Describes how the feature records map to JSON and turns a user's approval choice into a reply.
 * Variant types get tagged kinds keyed by "kind", enums get unit kinds backed by their name
 * arrays, and structs get field records whose listed order sets the written key order. Each
 * description is built on first use in a function-local static and then returned by reference. C++
 * runs that initialisation once even with concurrent callers, and later calls share the same
 * object. The reading and writing code finds these descriptions by overload on
 * `std::type_identity`.
 */
#include "desktop/forms/feature_records.hpp"

#include "base/json/tagged.hpp"
#include "base/json/unit_enum.hpp"

namespace korvane::forms {

using json::field;
using json::Record;

// The reply starts as the default (Deny, no scope, not remembered). Only exact, case-sensitive
// matches raise the decision, so "Allow" or an empty choice stays deny.
ApprovalReply approval_reply_for(std::string_view choice) {
    ApprovalReply reply;
    if (choice == "allow_always")
        reply.decision = ApprovalReplyDecision::AllowAlways;
    else if (choice == "allow")
        reply.decision = ApprovalReplyDecision::Allow;
    return reply;
}

// Alternatives are paired with tag names by position: variant index 0 is "started" and index 1 is
// "needsConfirmation". Reordering either list alone swaps the tags.
json::KindOf<ReviewStartReply> const& json_kind(std::type_identity<ReviewStartReply>) {
    static json::KindOf<ReviewStartReply> const k = json::tagged_kind<ReviewStarted, ReviewNeedsConfirmation>(
        "ReviewStartReply", "kind", {"started", "needsConfirmation"});
    return k;
}

// The tests show the tag list reappearing, in this order, in the "unknown variant" error. They
// also show that an array such as `["commit","9fceb02"]` is accepted with the tag as its first
// element.
json::KindOf<DiffScope> const& json_kind(std::type_identity<DiffScope>) {
    static json::KindOf<DiffScope> const k =
        json::tagged_kind<ScopeLastTurn, ScopeUnstaged, ScopeStaged, ScopeBranch, ScopeCommit>(
            "DiffScope", "kind", {"lastTurn", "unstaged", "staged", "branch", "commit"});
    return k;
}

// The names array is in the enum's declaration order, and the tests show AllowAlways written as
// "allow_always". Adding an enumerator needs a matching name at the same position.
json::KindOf<ApprovalReplyDecision> const& json_kind(std::type_identity<ApprovalReplyDecision>) {
    static json::KindOf<ApprovalReplyDecision> const k =
        json::unit_enum_kind<ApprovalReplyDecision>(kApprovalReplyDecisionNames);
    return k;
}

// The default Stopped state writes as "stopped", as the feature test's default status shows.
json::KindOf<DevServerState> const& json_kind(std::type_identity<DevServerState>) {
    static json::KindOf<DevServerState> const k = json::unit_enum_kind<DevServerState>(kDevServerStateNames);
    return k;
}

// The tag key "kind" is written first, before "reviewId". The variant name given here appears in
// reader errors.
Record<ReviewStarted> const& json_record(std::type_identity<ReviewStarted>) {
    static auto const record =
        Record<ReviewStarted>::variant("ReviewStartReply::Started", {field("reviewId", &ReviewStarted::review_id)});
    return record;
}

Record<ReviewNeedsConfirmation> const& json_record(std::type_identity<ReviewNeedsConfirmation>) {
    using R = ReviewNeedsConfirmation;
    // Keys are written in this listed order, so a reply comes out as kind, reviewId, files,
    // diffBytes, reason, diffHash.
    static auto const record =
        Record<R>::variant("ReviewStartReply::NeedsConfirmation", {
                                                                      field("reviewId", &R::review_id),
                                                                      field("files", &R::files),
                                                                      field("diffBytes", &R::diff_bytes),
                                                                      field("reason", &R::reason),
                                                                      field("diffHash", &R::diff_hash),
                                                                  });
    return record;
}

Record<ScopeLastTurn> const& json_record(std::type_identity<ScopeLastTurn>) {
    // With no fields, a unit scope carries only its tag. Extra object keys are ignored on read,
    // but an array form with any element after the tag fails with "expected 0 elements".
    static auto const record = Record<ScopeLastTurn>::variant("DiffScope::LastTurn", {});
    return record;
}

Record<ScopeUnstaged> const& json_record(std::type_identity<ScopeUnstaged>) {
    static auto const record = Record<ScopeUnstaged>::variant("DiffScope::Unstaged", {});
    return record;
}

Record<ScopeStaged> const& json_record(std::type_identity<ScopeStaged>) {
    static auto const record = Record<ScopeStaged>::variant("DiffScope::Staged", {});
    return record;
}

Record<ScopeBranch> const& json_record(std::type_identity<ScopeBranch>) {
    // The single field lets `["branch","main"]` read positionally. A bare `["branch"]` fails with
    // "invalid length 0, expected struct variant DiffScope::Branch with 1 element".
    static auto const record =
        Record<ScopeBranch>::variant("DiffScope::Branch", {field("branch", &ScopeBranch::branch)});
    return record;
}

Record<ScopeCommit> const& json_record(std::type_identity<ScopeCommit>) {
    static auto const record = Record<ScopeCommit>::variant("DiffScope::Commit", {field("sha", &ScopeCommit::sha)});
    return record;
}

Record<ReviewFindingView> const& json_record(std::type_identity<ReviewFindingView>) {
    using F = ReviewFindingView;
    // The keys are listed in ascending byte order, which is also the order the written finding
    // shows in the tests.
    static Record<F> const record{"ReviewFindingView",
                                  {
                                      field("body", &F::body),
                                      field("confidence", &F::confidence),
                                      field("filePath", &F::file_path),
                                      field("fileStamp", &F::file_stamp),
                                      field("folderId", &F::folder_id),
                                      field("lineEnd", &F::line_end),
                                      field("lineStart", &F::line_start),
                                      field("priority", &F::priority),
                                      field("suggestedCode", &F::suggested_code),
                                      field("suggestion", &F::suggestion),
                                      field("title", &F::title),
                                  }};
    return record;
}

Record<DiffSegmentLine> const& json_record(std::type_identity<DiffSegmentLine>) {
    // These keys are snake_case, unlike the camelCase records above. The optional line numbers
    // read a missing key as empty and write it back as null, while kind and text are required.
    static Record<DiffSegmentLine> const record{"DiffSegmentLine",
                                                {
                                                    field("kind", &DiffSegmentLine::kind),
                                                    field("old_num", &DiffSegmentLine::old_num),
                                                    field("new_num", &DiffSegmentLine::new_num),
                                                    field("text", &DiffSegmentLine::text),
                                                }};
    return record;
}

Record<MemoryInfo> const& json_record(std::type_identity<MemoryInfo>) {
    using M = MemoryInfo;
    static Record<M> const record{"MemoryInfo",
                                  {
                                      field("memory_path", &M::memory_path),
                                      field("memory_exists", &M::memory_exists),
                                      field("memory_content", &M::memory_content),
                                      field("instructions_path", &M::instructions_path),
                                      field("instructions_exists", &M::instructions_exists),
                                      field("instructions_content", &M::instructions_content),
                                  }};
    return record;
}

Record<ApprovalRequest> const& json_record(std::type_identity<ApprovalRequest>) {
    using A = ApprovalRequest;
    // `or_default` lets call_id read as an empty string and allow_all_bash as false when their
    // keys are missing. An absent reason reads as `nullopt`, while tool and args must be present
    // and unknown keys are ignored.
    static Record<A> const record{"ApprovalRequest",
                                  {
                                      field("call_id", &A::call_id).or_default(),
                                      field("tool", &A::tool),
                                      field("args", &A::args),
                                      field("reason", &A::reason),
                                      field("allow_all_bash", &A::allow_all_bash).or_default(),
                                  }};
    return record;
}

Record<ApprovalReply> const& json_record(std::type_identity<ApprovalReply>) {
    // `omit_when_absent` leaves out "grant_scope" when it is `nullopt`. Decision and remember are
    // always written, as in `{"decision":"deny","remember":false}`.
    static Record<ApprovalReply> const record{"ApprovalReply",
                                              {
                                                  field("decision", &ApprovalReply::decision),
                                                  field("grant_scope", &ApprovalReply::grant_scope).omit_when_absent(),
                                                  field("remember", &ApprovalReply::remember),
                                              }};
    return record;
}

Record<DevServerStatus> const& json_record(std::type_identity<DevServerStatus>) {
    using D = DevServerStatus;
    // No field is marked to be omitted, so an empty optional is written as null and a default
    // status writes all six keys.
    static Record<D> const record{"DevServerStatus",
                                  {
                                      field("status", &D::status),
                                      field("url", &D::url),
                                      field("message", &D::message),
                                      field("cmd", &D::cmd),
                                      field("working_dir", &D::working_dir),
                                      field("session_id", &D::session_id),
                                  }};
    return record;
}

} // namespace korvane::forms
