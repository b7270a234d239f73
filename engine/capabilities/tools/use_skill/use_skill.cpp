/*
 * Implements both skill tools. UseSkillTool::execute parses the JSON arguments and resolves the
 * name against the shared catalogue. On a hit it expands the record with
 * skill::render_skill_for_use on the runtime's blocking pool, adding the call's cancel token to
 * the stored options. A miss answers with every available name instead. The list tool only formats
 * a snapshot, so both tools see the catalogue as it is at the moment of the call.
 */
#include "engine/capabilities/tools/use_skill/use_skill.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/args/agent_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/tool_support.hpp"

namespace nimbrell::use_skill {

namespace {

using korvane::async::Task;
using korvane::json::Value;

} // namespace

// Keeps the runtime as a pointer, so the runtime passed in has to stay alive as long as the tool
// does.
UseSkillTool::UseSkillTool(korvane::async::Runtime& runtime, std::shared_ptr<SkillCatalogue const> catalogue,
                           skill::ExpansionOptions expansion)
    : runtime_(&runtime), catalogue_(std::move(catalogue)), expansion_(std::move(expansion)) {}

std::string UseSkillTool::name() const {
    return "use_skill";
}

std::string UseSkillTool::description() const {
    return "Invoke a named skill (a reusable prompt/workflow template) and return its content with your arguments "
           "substituted. The name must exactly match a skill listed under '=== AVAILABLE SKILLS ===' in the system "
           "prompt or returned by list_skills. Never invent or guess a skill name. Trigger a skill when the task "
           "matches its listed description — not only when the user names it. list_skills shows any lower-priority "
           "skills omitted from the prompt catalog.";
}

// Only `name` is required; `arguments` is optional free text.
Value UseSkillTool::parameters() const {
    return Value{
        {"type", "object"},
        {"properties",
         {{"name",
           {{"type", "string"},
            {"description", "Exact skill name from AVAILABLE SKILLS or list_skills; never invent a name"}}},
          {"arguments", {{"type", "string"}, {"description", "Arguments passed to the skill (optional)"}}}}},
        {"required", Value::array({"name"})},
    };
}

// Answers false whatever the arguments are.
bool UseSkillTool::parallel_safe(std::string_view) const {
    return false;
}

Task<ToolResult> UseSkillTool::execute(std::string arguments, ToolContext context) {
    // These copies live in the coroutine frame, so this call keeps owning the catalogue across the
    // suspension below.
    std::shared_ptr<SkillCatalogue const> const catalogue = catalogue_;
    korvane::async::Runtime& runtime = *runtime_;
    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        // Parse failures carry the reader's message and then the expected shape. The tests show
        // three of them: a missing `name`, text that is not JSON, and a `name` that is not a
        // string.
        co_return tool_support::invalid_arguments("use_skill", args.error().text(),
                                                  ". Expected {\"name\":\"<skill>\"}.");
    }
    std::shared_ptr<SkillRecord const> const skill = resolve_skill(*catalogue, args->name);
    if (!skill) {
        // Joins every name of the snapshot with ", ", in the order the snapshot gives. An empty
        // catalogue shows "(none)".
        std::string names;
        for (auto const& record : list_skills_snapshot(*catalogue)) {
            if (!names.empty()) names += ", ";
            names += record->name;
        }
        co_return tool_support::error_result("use_skill: skill '" + args->name +
                                             "' not found. Available: " + (names.empty() ? "(none)" : names) +
                                             ". Do not guess another skill name; use an exact available name or "
                                             "continue without a skill");
    }
    // Works on a copy, so this call's cancel token is never written into expansion_, which later
    // calls share.
    skill::ExpansionOptions options = expansion_;
    options.cancel = context.cancel_token;
    // A missing `arguments` expands as the empty string.
    std::string const skill_arguments = args->arguments.value_or("");
    // Captures by value. The shared_ptr keeps the record alive on the blocking thread even if the
    // catalogue drops it meanwhile.
    auto expand = [skill, skill_arguments, options] {
        return skill::render_skill_for_use(*skill, skill_arguments, "", options);
    };
    std::string text;
    bool failed = false;
    // Any std::exception from the expansion or from the blocking job becomes one fixed error text,
    // and its message is dropped.
    try {
        text = co_await runtime.run_blocking(std::move(expand));
    } catch (std::exception const&) {
        failed = true;
    }
    if (failed) co_return tool_support::error_result("use_skill: expansion task failed");
    co_return tool_support::ok_result(std::move(text));
}

ListSkillsTool::ListSkillsTool(std::shared_ptr<SkillCatalogue const> catalogue) : catalogue_(std::move(catalogue)) {}

std::string ListSkillsTool::name() const {
    return "list_skills";
}

std::string ListSkillsTool::description() const {
    return "List the available skills (name + description). Invoke one with use_skill.";
}

Value ListSkillsTool::parameters() const {
    return Value{{"type", "object"}, {"properties", Value::object()}};
}

bool ListSkillsTool::parallel_safe(std::string_view) const {
    return false;
}

// Ignores its arguments and context: any text, JSON or not, gets the listing.
Task<ToolResult> ListSkillsTool::execute(std::string, ToolContext) {
    co_return tool_support::ok_result(list_skills_text(*catalogue_));
}

// Writes one "- name: description" line per skill, leaving out the colon part when the description
// is empty; every line ends in a newline.
std::string list_skills_text(SkillCatalogue const& catalogue) {
    std::vector<std::shared_ptr<SkillRecord const>> const skills = list_skills_snapshot(catalogue);
    if (skills.empty()) return "No skills are loaded.";
    std::string text = "Available skills (" + std::to_string(skills.size()) + "):\n";
    for (auto const& record : skills) {
        text += "- " + record->name;
        if (!record->description.empty()) text += ": " + record->description;
        text += '\n';
    }
    return text;
}

} // namespace nimbrell::use_skill
