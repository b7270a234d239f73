#include "desktop/store/session_settings.hpp"

#include <vector>

#include "base/try.hpp"
#include "desktop/app/kernel_messages.hpp"
#include "desktop/forms/goal_records.hpp"
#include "desktop/store/session_body.hpp"
#include "desktop/store/session_lists.hpp"
#include "desktop/store/session_mutation.hpp"
#include "desktop/store/transaction.hpp"
#include "desktop/workspace/clock.hpp"

namespace korvane::sessions {
namespace {

constexpr char const* kGoalRunsText = "目标执行期间不能切换模型，请先暂停目标";

bool goal_active(ParsedBody const& parsed) {
    auto goal = forms::goal_from_text(parsed.session.goal);
    return goal && *goal && (*goal)->status == forms::GoalStatus::Active;
}

std::string permission_text(forms::PermissionMode mode) {
    return std::string(forms::kPermissionModeNames[static_cast<std::size_t>(mode)]);
}

} // namespace

std::expected<bool, std::string> is_goal_running(Store const& store, std::string_view session_id) {
    TRY_ASSIGN(session_store::Connection db, store.open_default());
    TRY_ASSIGN(session_store::SessionRow row, get_session(db, session_id));
    return goal_active(parse_session_body(row));
}

std::expected<forms::SessionSummary, std::string> update_session_settings(Store const& store,
                                                                          std::string_view session_id,
                                                                          SettingsChange const& change,
                                                                          SessionPromptBuilder const& prompt) {
    TRY_ASSIGN(session_store::SessionRow written,
               in_immediate_transaction(
                   store, [&](session_store::Connection& db) -> std::expected<session_store::SessionRow, std::string> {
                       TRY_ASSIGN(session_store::SessionRow row, get_session(db, session_id));
                       ParsedBody parsed = parse_session_body(row);
                       // Resending the current model is refused too: the values are not compared.
                       if ((change.model || change.provider) && goal_active(parsed))
                           return std::unexpected(kGoalRunsText);
                       std::optional<std::string> const previous_model = row.model;
                       if (change.model) row.model = *change.model;
                       if (change.permission_mode) {
                           bool const was_plan = row.permission == "plan";
                           bool const to_plan = *change.permission_mode == forms::PermissionMode::Plan;
                           if (was_plan && !to_plan) row.permission_before_plan.reset();
                           if (!was_plan && to_plan) {
                               row.permission_before_plan = row.permission;
                               ++row.plan_generation;
                           }
                           row.permission = permission_text(*change.permission_mode);
                       }
                       if (change.provider) row.provider = *change.provider;
                       if (change.reasoning_effort) {
                           row.reasoning_effort = *change.reasoning_effort;
                           if (row.reasoning_effort && row.reasoning_effort->empty()) row.reasoning_effort.reset();
                       }
                       if (change.model && row.model && row.model != previous_model && parsed.usable && prompt) {
                           std::optional<std::string_view> const expert =
                               row.expert ? std::optional<std::string_view>(*row.expert) : std::nullopt;
                           kernel_messages::replace_system_prompt(parsed.session.messages,
                                                                  prompt(*row.model, row.kind == "project", expert));
                       }
                       std::int64_t const now = clock::now_unix_millis();
                       static std::vector<nimbrell::Message> const none;
                       std::vector<nimbrell::Message> const* messages = &none;
                       if (parsed.usable) {
                           parsed.session.updated_at = static_cast<std::uint64_t>(now);
                           row.name = parsed.session.name;
                           row.message_count = static_cast<std::int64_t>(parsed.session.messages.size());
                           TRY_ASSIGN(row.body, forms::serialize_stored_session(parsed.session));
                           messages = &parsed.session.messages;
                       }
                       row.updated_at = now;
                       TRY(session_store::upsert_session_row(db, row, build_fts_text(row.name, *messages)));
                       return row;
                   }));
    return summary_after_write(store, written);
}

} // namespace korvane::sessions
