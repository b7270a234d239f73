// The model's tools over the session's skill catalogue: `use_skill` loads one skill by its exact
// name and answers its expanded text with the model's arguments filled in; `list_skills` lists
// every skill with its description (the prompt's catalogue may leave some out). Both only read the
// catalogue, which the host may reload meanwhile; each call sees the catalogue as it is then.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/capabilities/skills/skill_catalogue.hpp"
#include "engine/capabilities/skills/skill_expansion.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::use_skill {

// `use_skill`. Expansion (which may run a trusted skill's shell lines) runs on the blocking pool.
class UseSkillTool final : public Tool {
public:
    // `runtime` must outlive the tool. `expansion` sets the inline commands' limits; the call's
    // cancellation is added to it.
    UseSkillTool(korvane::async::Runtime& runtime, std::shared_ptr<SkillCatalogue const> catalogue,
                 skill::ExpansionOptions expansion = {});

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool parallel_safe(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    std::shared_ptr<SkillCatalogue const> catalogue_;
    skill::ExpansionOptions expansion_;
};

// `list_skills`.
class ListSkillsTool final : public Tool {
public:
    explicit ListSkillsTool(std::shared_ptr<SkillCatalogue const> catalogue);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool parallel_safe(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<SkillCatalogue const> catalogue_;
};

// The answer of `list_skills` for the catalogue as it is now.
[[nodiscard]] std::string list_skills_text(SkillCatalogue const& catalogue);

} // namespace nimbrell::use_skill
