/*
 * Checks the reviewer prompt's fixed text: the opening with the model name spliced in, whether the
 * discipline block is added for a given name, the order of every section heading, and a few
 * sentences that must stay verbatim. Both tests read only the returned string.
 */
#include "engine/review/reviewer_prompt.hpp"

#include <gtest/gtest.h>

namespace nimbrell::review {
namespace {

// Includes the blank lines before the heading, so a match means the block was appended after the
// task text, not merely that the words occur somewhere.
constexpr std::string_view kDisciplineHeading = "\n\n## REVIEWER EXECUTION DISCIPLINE (MANDATORY):\n";

TEST(ReviewerPrompt, OpensWithTheModelAndAddsDisciplineByFamily) {
    struct Case {
        std::string_view model;
        bool discipline;
    };
    // The family match ignores case, so mixed and upper case names qualify, while a hyphen inside
    // the family name or an empty name does not.
    Case const cases[] = {
        {"DeepSeek-V3", true}, {"qwen3-coder", true}, {"QWEN-max", true},
        {"gpt-5", false},      {"", false},           {"deep-seek", false},
    };
    for (Case const& c : cases) {
        std::string const prompt = reviewer_system_prompt(c.model);
        // The expected opening runs straight from the tail sentence into the task text, so any
        // separator added between them fails this check.
        std::string const opening =
            "You are Nimbrell Reviewer, a rigorous, meticulous, read-only code reviewer (model: " +
            std::string(c.model) +
            "). You will receive a DIFF provided by the review tool, and you have read-only "
            "access to the surrounding codebase.\nYour task: find the real problems";
        EXPECT_TRUE(prompt.starts_with(opening)) << c.model;
        EXPECT_EQ(prompt.find(kDisciplineHeading) != std::string::npos, c.discipline) << c.model;
        if (c.discipline) {
            // The discipline block must be the very end of the prompt.
            EXPECT_TRUE(prompt.ends_with("never invent a finding or loop hunting for one.")) << c.model;
        }
    }
}

TEST(ReviewerPrompt, SectionsComeInOrder) {
    // A name from the discipline family, so the final headings are present.
    std::string const prompt = reviewer_system_prompt("qwen");
    std::size_t at = 0;
    for (std::string_view heading : {"## About the DIFF and the Workspace",
                                     "## I. Review Scope",
                                     "## II. Issue Types in Priority Order",
                                     "## III. How to Investigate",
                                     "## IV. Reporting Requirements",
                                     "## V. Priority Criteria",
                                     "## VI. Confidence Requirements",
                                     "## VII. Noise-Reduction Rules",
                                     "## VIII. Prohibitions",
                                     "## IX. Line Anchoring",
                                     "## X-pre. Final Sweep (before concluding)",
                                     "## X. When No Issues Are Found",
                                     "## XI. Closing Summary",
                                     "## XII. Language",
                                     "## REVIEWER EXECUTION DISCIPLINE (MANDATORY):",
                                     "SIGNPOST BEFORE ACTING",
                                     "REPORT THROUGH THE TOOL",
                                     "NEVER REPEAT AN IDENTICAL CALL",
                                     "STOP WHEN DONE",
                                     "EMPTY IS A VALID RESULT"}) {
        // Searching from just past the previous match makes the test fail when two headings swap,
        // not only when one is missing.
        std::size_t const found = prompt.find(heading, at);
        ASSERT_NE(found, std::string::npos) << heading;
        at = found + heading.size();
    }
    // These sentences carry quotes and arrows that must match byte for byte.
    for (std::string_view exact :
         {"- P0: causes build failure, syntax/compile error, service outage, data corruption, or a severe "
          "vulnerability such as secret leakage or auth bypass.\n",
          "\"changed line → affected behavior/contract → failure mode → suggested fix.\"",
          "\"the workspace is already checked out to the post-change code state,\""})
        EXPECT_NE(prompt.find(exact), std::string::npos) << exact;
}

} // namespace
} // namespace nimbrell::review
