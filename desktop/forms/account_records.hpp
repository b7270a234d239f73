// The account records: the sign-in state "auth.json" (pretty) and the user profile, the sign-in
// replies, the token-service account views (keys, team, quota, billing), the coding-plan overview
// and subscription pages with the lenient readers of the service's camel-case items, and the
// web-search key view. Every key is written unless marked otherwise, absent values as null, and a
// floating-point value that is not finite as null.
//
// "access_token" is a credential: "auth.json" keeps it protected at rest (desktop/secrets/), and
// it is never logged or sent to the page.
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "desktop/forms/token_service_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// The signed-in user.
struct UserProfile {
    std::string id;
    std::string name;
    std::optional<std::string> avatar; // address of the user's picture
    friend bool operator==(UserProfile const&, UserProfile const&) = default;
};

// "auth.json": the signed-in state.
struct AuthStore {
    std::optional<UserProfile> user;
    std::optional<std::string> access_token;      // a credential
    std::optional<std::int64_t> token_expires_at; // Unix milliseconds; none: no expiry
    friend bool operator==(AuthStore const&, AuthStore const&) = default;
};

// How long before its expiry an access token stops being used.
inline constexpr std::int64_t kTokenExpiryMarginMs = 60'000;

// The sign-in state read from the text of "auth.json": text that does not read as an `AuthStore`
// (any parse error, a user without "id" or "name") is the signed-out state.
[[nodiscard]] AuthStore auth_store_from_text(std::string_view text);
// The access token when it has no expiry or expires more than a minute after `now_ms`.
[[nodiscard]] std::optional<std::string> usable_access_token(AuthStore const& store, std::int64_t now_ms);

// The reply of `auth_status`, `auth_handle_deep_link` and `auth_mock_login`.
struct LoginState {
    bool logged_in = false;
    std::optional<UserProfile> user;
    friend bool operator==(LoginState const&, LoginState const&) = default;
};

// The reply of `auth_login_complete`.
struct AuthLoginResult {
    std::string status; // "pending", "expired", "error" or the success outcome
    std::optional<LoginState> auth;
    std::optional<std::string> message;
    std::optional<std::string> transient_error; // left out when none
    friend bool operator==(AuthLoginResult const&, AuthLoginResult const&) = default;
};

// The reply of `auth_try_refresh`.
struct AuthRefreshResult {
    LoginState auth;
    bool refreshed = false;
    bool logged_out = false;
    friend bool operator==(AuthRefreshResult const&, AuthRefreshResult const&) = default;
};

// The reply of `quillfen_base_urls`.
struct ServiceBaseUrls {
    std::string api;    // base + "/v1"
    std::string coding; // base + "/coding/v1"
    friend bool operator==(ServiceBaseUrls const&, ServiceBaseUrls const&) = default;
};

// One API key of the account.
struct QuillfenKeyView {
    std::string key_id;
    std::string name;
    std::string mask;
    std::string created_at;
    bool selected = false; // the key is the one bound
    KeyBilling billing;
    friend bool operator==(QuillfenKeyView const&, QuillfenKeyView const&) = default;
};

// The reply of `quillfen_team_keys` and `quillfen_personal_keys`.
struct QuillfenKeyList {
    std::vector<QuillfenKeyView> keys;
    bool complete = false; // every page of the list was read
    friend bool operator==(QuillfenKeyList const&, QuillfenKeyList const&) = default;
};

struct TeamInfo {
    std::string team_id;
    std::string team_name;
    std::string team_role;
    std::vector<std::string> allowed_models;
    bool account_disabled = false;
    friend bool operator==(TeamInfo const&, TeamInfo const&) = default;
};

struct TeamQuota {
    bool unlimited = false;
    bool account_disabled = false;
    std::optional<double> period_limit_yuan;
    std::optional<double> spent_yuan;
    std::optional<double> remaining_yuan;
    std::string period_end;
    friend bool operator==(TeamQuota const&, TeamQuota const&) = default;
};

// The reply of `quillfen_team_overview`.
struct TeamOverview {
    std::optional<TeamInfo> team;
    std::optional<TeamQuota> quota;
    std::optional<std::string> quota_error; // why the quota could not be read
    friend bool operator==(TeamOverview const&, TeamOverview const&) = default;
};

// The reply of `quillfen_team_refresh_models`.
struct TeamModelsResult {
    QuillfenStatusView status;
    std::optional<TeamInfo> team;
    friend bool operator==(TeamModelsResult const&, TeamModelsResult const&) = default;
};

// One quota bucket of a coding plan.
struct CodingPlanBucket {
    std::string quota_code;
    double usage_percent = 0;
    std::string end_time;
    friend bool operator==(CodingPlanBucket const&, CodingPlanBucket const&) = default;
};

// The reply of `coding_plan_overview` (null when the user has no plan).
struct CodingPlanOverview {
    std::string plan_name;
    std::string plan_tier;
    std::string period_end;
    std::vector<std::string> support_models;
    std::vector<CodingPlanBucket> buckets;
    friend bool operator==(CodingPlanOverview const&, CodingPlanOverview const&) = default;
};

// The reply of `quillfen_refresh_free_models`.
struct FreeModelsResult {
    QuillfenStatusView status;
    std::optional<CodingPlanOverview> overview;
    friend bool operator==(FreeModelsResult const&, FreeModelsResult const&) = default;
};

struct AccountBalance {
    double total = 0;
    friend bool operator==(AccountBalance const&, AccountBalance const&) = default;
};

struct PlanQuotaBucket {
    std::string quota_code;
    double used = 0;
    double limit = 0;
    double remaining = 0;
    std::string end_time;
    friend bool operator==(PlanQuotaBucket const&, PlanQuotaBucket const&) = default;
};

struct AccountPlan {
    std::string plan_tier;
    std::string period_end;
    std::vector<PlanQuotaBucket> buckets;
    friend bool operator==(AccountPlan const&, AccountPlan const&) = default;
};

// The reply of `quillfen_account_billing`: each half with the reason it could not be read.
struct AccountBilling {
    std::optional<AccountBalance> balance;
    std::optional<std::string> balance_error;
    std::optional<AccountPlan> plan;
    std::optional<std::string> plan_error;
    friend bool operator==(AccountBilling const&, AccountBilling const&) = default;
};

// One subscription of the user's coding plans.
struct CodingPlanSubscription {
    std::int64_t id = 0;
    std::optional<std::string> unique_id;
    std::string goods_id;
    std::optional<std::string> goods_name;
    std::string plan_type;
    std::optional<std::string> plan_type_text;
    std::string plan_tier;
    std::optional<std::string> show_plan_tier;
    std::string trigger;
    std::int64_t status = 0;
    bool active = false;
    std::optional<std::string> status_text;
    std::vector<std::string> support_models;
    std::optional<double> price;
    std::optional<double> origin_price;
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> quota_limit;
    std::optional<std::string> order_no;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> created_time;
    friend bool operator==(CodingPlanSubscription const&, CodingPlanSubscription const&) = default;
};

// The reply of `coding_plan_subscriptions`.
struct CodingPlanSubscriptionPage {
    std::uint32_t page_num = 0;
    std::uint32_t page_size = 0;
    std::uint64_t total = 0;
    std::uint32_t page_count = 0;
    std::vector<CodingPlanSubscription> content;
    friend bool operator==(CodingPlanSubscriptionPage const&, CodingPlanSubscriptionPage const&) = default;
};

// The reply of `web_search_config_get` and `web_search_config_set`; never the key itself.
struct WebSearchConfigView {
    std::optional<std::string> api_key_masked;
    bool configured = false;
    friend bool operator==(WebSearchConfigView const&, WebSearchConfigView const&) = default;
};

// A subscription item of the service (camel-case keys), read key by key; none when its "id" is
// not an integer that fits 64 signed bits, and then the item is dropped.
[[nodiscard]] std::optional<CodingPlanSubscription> read_subscription_item(json::Value const& item);
// A bucket item of the service; none when "quotaCode" is not a text.
[[nodiscard]] std::optional<CodingPlanBucket> read_bucket_item(json::Value const& item);

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::Record<UserProfile> const& json_record(std::type_identity<UserProfile>);
[[nodiscard]] json::Record<AuthStore> const& json_record(std::type_identity<AuthStore>);
[[nodiscard]] json::Record<LoginState> const& json_record(std::type_identity<LoginState>);
[[nodiscard]] json::Record<AuthLoginResult> const& json_record(std::type_identity<AuthLoginResult>);
[[nodiscard]] json::Record<AuthRefreshResult> const& json_record(std::type_identity<AuthRefreshResult>);
[[nodiscard]] json::Record<ServiceBaseUrls> const& json_record(std::type_identity<ServiceBaseUrls>);
[[nodiscard]] json::Record<QuillfenKeyView> const& json_record(std::type_identity<QuillfenKeyView>);
[[nodiscard]] json::Record<QuillfenKeyList> const& json_record(std::type_identity<QuillfenKeyList>);
[[nodiscard]] json::Record<TeamInfo> const& json_record(std::type_identity<TeamInfo>);
[[nodiscard]] json::Record<TeamQuota> const& json_record(std::type_identity<TeamQuota>);
[[nodiscard]] json::Record<TeamOverview> const& json_record(std::type_identity<TeamOverview>);
[[nodiscard]] json::Record<TeamModelsResult> const& json_record(std::type_identity<TeamModelsResult>);
[[nodiscard]] json::Record<CodingPlanBucket> const& json_record(std::type_identity<CodingPlanBucket>);
[[nodiscard]] json::Record<CodingPlanOverview> const& json_record(std::type_identity<CodingPlanOverview>);
[[nodiscard]] json::Record<FreeModelsResult> const& json_record(std::type_identity<FreeModelsResult>);
[[nodiscard]] json::Record<AccountBalance> const& json_record(std::type_identity<AccountBalance>);
[[nodiscard]] json::Record<PlanQuotaBucket> const& json_record(std::type_identity<PlanQuotaBucket>);
[[nodiscard]] json::Record<AccountPlan> const& json_record(std::type_identity<AccountPlan>);
[[nodiscard]] json::Record<AccountBilling> const& json_record(std::type_identity<AccountBilling>);
[[nodiscard]] json::Record<CodingPlanSubscription> const& json_record(std::type_identity<CodingPlanSubscription>);
[[nodiscard]] json::Record<CodingPlanSubscriptionPage> const&
    json_record(std::type_identity<CodingPlanSubscriptionPage>);
[[nodiscard]] json::Record<WebSearchConfigView> const& json_record(std::type_identity<WebSearchConfigView>);

} // namespace korvane::forms
