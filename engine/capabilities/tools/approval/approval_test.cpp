/*
 * Table tests for parse_decision, covering non-object replies, wrongly typed fields and case
 * differences, and for ApprovalScopeMemory, whose lookups match scope texts exactly.
 */
#include "engine/capabilities/tools/approval/approval.hpp"

#include <gtest/gtest.h>

namespace nimbrell::approval {
namespace {

using korvane::json::Value;

TEST(ParseDecision, RepliesAndTheirReadings) {
    struct Case {
        Value reply;
        ApprovalDecision decision;
    };
    // A reply reads as Deny when it is not an object, has a non-string decision or has a decision
    // in another case. "remember" must be a JSON true and "grant_scope" exactly "all".
    Case const cases[] = {
        {Value(), ApprovalDecision::Deny},
        {Value("allow"), ApprovalDecision::Deny},
        {Value::object(), ApprovalDecision::Deny},
        {Value{{"decision", "allow"}}, ApprovalDecision::AllowOnce},
        {Value{{"decision", "allow"}, {"remember", "true"}}, ApprovalDecision::AllowOnce},
        {Value{{"decision", "allow"}, {"remember", true}}, ApprovalDecision::AllowRemember},
        {Value{{"decision", "allow"}, {"remember", true}, {"grant_scope", "all"}}, ApprovalDecision::AllowAll},
        {Value{{"decision", "allow"}, {"remember", true}, {"grant_scope", "ALL"}}, ApprovalDecision::AllowRemember},
        {Value{{"decision", "allow_always"}, {"remember", false}, {"grant_scope", "all"}},
         ApprovalDecision::AllowRemember},
        {Value{{"decision", "Allow"}}, ApprovalDecision::Deny},
        {Value{{"decision", "deny"}, {"remember", true}}, ApprovalDecision::Deny},
        {Value{{"decision", 1}}, ApprovalDecision::Deny},
    };
    for (Case const& c : cases) EXPECT_EQ(parse_decision(c.reply), c.decision) << c.reply.dump();
}

TEST(ScopeMemory, ExactTextsOnly) {
    ApprovalScopeMemory memory;
    EXPECT_FALSE(memory.contains("bash::*"));
    memory.insert("bash::*");
    // Inserting the same scope twice leaves one entry, and lookups that differ in case or lack the
    // "*" find nothing.
    memory.insert("bash::*");
    EXPECT_TRUE(memory.contains("bash::*"));
    EXPECT_FALSE(memory.contains("Bash::*"));
    EXPECT_FALSE(memory.contains("bash::"));
}

} // namespace
} // namespace nimbrell::approval
