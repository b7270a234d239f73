/*
 * Tests the two skill tools against an in-memory catalogue. It checks name resolution and its
 * error texts, and that records stored after the tools were built are seen on the next call. It
 * also checks the defaults both tools keep from Tool. Each call drives the tool's coroutine to its
 * end with block_on on the fixture's runtime.
 */
#include "engine/capabilities/tools/use_skill/use_skill.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/async/runtime.hpp"

namespace nimbrell::use_skill {
namespace {

// Every body uses $ARGUMENTS and an inline !`echo shell` line, and shell_allowed is set. An
// expansion therefore shows both the substituted text and the command's output, e.g. "Body of
// deploy for now please; shell".
std::shared_ptr<SkillCatalogue> catalogue_of(std::vector<std::pair<std::string, std::string>> const& skills) {
    auto catalogue = std::make_shared<SkillCatalogue>();
    for (auto const& [name, description] : skills) {
        SkillRecord record;
        record.name = name;
        record.description = description;
        record.body = "Body of " + name + " for $ARGUMENTS; !`echo shell`";
        record.location = "/skills/" + name;
        record.file = "/commands/" + name + ".md";
        record.shell_allowed = true;
        catalogue->store(std::make_shared<SkillRecord const>(std::move(record)), false);
    }
    return catalogue;
}

class UseSkillTest : public ::testing::Test {
protected:
    // Builds a new tool for each call. If block_on yields no value, the failure is recorded and an
    // empty ToolResult is returned, so the remaining cases still run.
    ToolResult call(std::shared_ptr<SkillCatalogue const> catalogue, std::string arguments) {
        UseSkillTool tool(runtime_, std::move(catalogue));
        auto result = runtime_.block_on(tool.execute(std::move(arguments), ToolContext{}));
        EXPECT_TRUE(result.has_value());
        return result ? *result : ToolResult{};
    }

    korvane::async::Runtime runtime_;
};

TEST_F(UseSkillTest, Answers) {
    auto const catalogue = catalogue_of({{"deploy", "Ship it"}, {"commit", "Create a commit"}, {"plugin:lint", ""}});
    struct Case {
        std::string arguments;
        std::string output;
        bool error;
    };
    std::string const not_found_tail =
        ". Do not guess another skill name; use an exact available name or continue without a skill";
    // These cases expect a `skills:` prefix to be ignored and "Lint" to find "plugin:lint". A
    // different prefix or a leading blank is a miss. The available list comes sorted by name, not
    // in store order.
    Case const cases[] = {
        {R"({"name":"deploy","arguments":"now please"})", "Body of deploy for now please; shell", false},
        {R"({"name":"skills:commit"})", "Body of commit for ; shell", false},
        {R"({"name":"Lint"})", "Body of plugin:lint for ; shell", false},
        {R"({"name":"review"})",
         "use_skill: skill 'review' not found. Available: commit, deploy, plugin:lint" + not_found_tail, true},
        {R"({"name":"other:lint"})",
         "use_skill: skill 'other:lint' not found. Available: commit, deploy, plugin:lint" + not_found_tail, true},
        {R"({"name":" deploy"})",
         "use_skill: skill ' deploy' not found. Available: commit, deploy, plugin:lint" + not_found_tail, true},
    };
    for (Case const& c : cases) {
        ToolResult const result = call(catalogue, c.arguments);
        EXPECT_EQ(result.output, c.output) << c.arguments;
        EXPECT_EQ(result.is_error, c.error) << c.arguments;
    }
    // An empty catalogue shows "(none)" in the not-found text.
    ToolResult const empty = call(std::make_shared<SkillCatalogue>(), R"({"name":"review"})");
    EXPECT_EQ(empty.output, "use_skill: skill 'review' not found. Available: (none)" + not_found_tail);
    // A missing name, non-JSON text and a numeric name all take the invalid-arguments path with
    // the expected-shape suffix.
    for (std::string const bad : {R"({"arguments":"x"})", "not json", R"({"name":7})"}) {
        ToolResult const result = call(catalogue, bad);
        EXPECT_TRUE(result.output.starts_with("use_skill: invalid arguments: ")) << result.output;
        EXPECT_TRUE(result.output.ends_with(R"(. Expected {"name":"<skill>"}.)")) << result.output;
        EXPECT_TRUE(result.is_error);
    }
}

// The tools hold the same catalogue object that is filled after they are built, so the second
// listing and the expansion both see the new records.
TEST_F(UseSkillTest, SeesTheCatalogueAsItIsAtTheCall) {
    auto const catalogue = catalogue_of({});
    ListSkillsTool list(catalogue);
    auto before = runtime_.block_on(list.execute("{}", ToolContext{}));
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->output, "No skills are loaded.");
    EXPECT_FALSE(before->is_error);

    auto const filled = catalogue_of({{"deploy", ""}, {"commit", "Create a commit"}});
    // Stores each record of a second catalogue into the one the tools already hold.
    for (auto const& [name, record] : filled->skills()) catalogue->store(record, false);
    auto after = runtime_.block_on(list.execute("ignored", ToolContext{}));
    ASSERT_TRUE(after.has_value());
    // "deploy" has an empty description, so its line has no colon part.
    EXPECT_EQ(after->output, "Available skills (2):\n- commit: Create a commit\n- deploy\n");
    EXPECT_EQ(call(catalogue, R"({"name":"deploy"})").output, "Body of deploy for ; shell");
}

TEST_F(UseSkillTest, Offered) {
    UseSkillTool const use(runtime_, catalogue_of({}));
    ListSkillsTool const list(catalogue_of({}));
    for (Tool const* tool : {static_cast<Tool const*>(&use), static_cast<Tool const*>(&list)}) {
        // Both tools keep the Tool defaults: no approval, not read-only, and the approval text is
        // the raw arguments.
        EXPECT_FALSE(tool->requires_approval("{}"));
        EXPECT_FALSE(tool->is_read_only());
        EXPECT_FALSE(tool->parallel_safe("{}"));
        EXPECT_EQ(tool->approval_text(R"({"name":"x"})"), R"({"name":"x"})");
    }
    EXPECT_EQ(use.parameters()["required"], korvane::json::Value::array({"name"}));
    // The expected dump puts `properties` before `type`, unlike the order written in parameters().
    EXPECT_EQ(list.parameters().dump(), R"({"properties":{},"type":"object"})");
}

} // namespace
} // namespace nimbrell::use_skill
