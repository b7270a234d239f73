/*
 * Turns loosely typed JSON items into typed subscription and quota records, and gives each record
 * type its table of JSON keys. Small readers take one member found by account_records_member. Some
 * insist on an exact type (exact_i64, any_text); others coerce numbers and numeric text
 * (lenient_number, lenient_integer). A bad field then becomes absent, empty or zero instead of
 * rejecting the item. An item is dropped only when its key field is unusable. auth_store_from_text
 * and usable_access_token decide whether a stored token can be used.
 */
#include "desktop/forms/account_records.hpp"

#include "base/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

// Bounds used to refuse or clamp unsigned JSON values that exceed signed 64 bits.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Gives null both when the item is not an object and when the key is missing, so every reader
// treats a wrong shape like an absent field.
json::Value const* account_records_member(json::Value const& item, char const* key) {
    if (!item.is_object()) return nullptr;
    auto const it = item.find(key);
    return it == item.end() ? nullptr : &*it;
}

// A JSON integer that fits 64 signed bits.
std::optional<std::int64_t> exact_i64(json::Value const* v) {
    if (v == nullptr) return std::nullopt;
    // An unsigned value above the signed maximum, such as 9223372036854775808, is refused rather
    // than wrapped. Floats such as 3.0 and numeric text also give nullopt.
    if (v->is_number_unsigned()) {
        auto const u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// Any JSON text, even empty.
std::optional<std::string> any_text(json::Value const* v) {
    // Non-string values, numbers included, count as absent; no conversion to text is attempted.
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A non-empty JSON text.
std::optional<std::string> non_empty_text(json::Value const* v) {
    auto t = any_text(v);
    // An empty string is treated the same as a missing one.
    if (t && t->empty()) return std::nullopt;
    return t;
}

// A missing or non-string value gives "", so callers cannot tell it from an empty string.
std::string text_or_empty(json::Value const* v) {
    return any_text(v).value_or(std::string());
}

// Only `a` is lowered, and only ASCII letters, so `b` must already be lower-case. For example,
// "INF" matches "inf".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// A decimal number written as text: an optional sign, then "inf", "infinity" or "nan" in any
// letter case, or digits with an optional decimal point and exponent (at least one digit before
// the exponent). Nothing else, not even blanks.
std::optional<double> decimal_text(std::string_view s) {
    bool negative = false;
    // The sign is removed here and applied by multiplication later. A second sign therefore fails
    // the digit scan: "+-1" leaves "-1", whose first character is not a digit.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    double const sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    // NaN is returned without the sign, so "-nan" and "nan" give the same value.
    if (equals_ignoring_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
        // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+"
        // are refused.
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // strtod gives the nearest value, infinity past the range and 0 below it; the text is checked
    // above, so the C locale's decimal point is the only one that can occur.
    std::string const copy(s);
    // The copy gives strtod a terminated string without the sign. Example: "-1.5e3" passes the
    // scan with 2 digits and 1 exponent digit, strtod("1.5e3") gives 1500, and the result is
    // -1500.
    return sign * std::strtod(copy.c_str(), nullptr);
}

// Any JSON number is read as double, and a string goes through decimal_text. Booleans, arrays,
// objects and null give nullopt.
std::optional<double> lenient_number(json::Value const* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return decimal_text(v->get_ref<std::string const&>());
    return std::nullopt;
}

// Converts a double to int64 without overflow. NaN becomes 0. 9223372036854775808.0 is 2^63, the
// first double that does not fit, so it and anything larger give the maximum. Anything at or below
// -2^63 gives the minimum. Otherwise -2.7 becomes -2.
std::int64_t saturated(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return kI64Max;
    if (d <= -9223372036854775808.0) return kI64Min;
    return static_cast<std::int64_t>(d); // cut toward zero
}

// Unlike exact_i64, an unsigned value above the maximum is clamped instead of refused, and floats
// are saturated. Text must be an optional sign followed only by digits, so "12.0" is refused even
// though the JSON number 12.0 gives 12. A lone "+" or "-" is refused too.
std::optional<std::int64_t> lenient_integer(json::Value const* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto const u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) return saturated(v->get<double>());
    if (!v->is_string()) return std::nullopt;
    std::string_view s = v->get_ref<std::string const&>();
    bool const negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // The digits with the sign put back, so that the most negative value still fits.
    std::string const digits = (negative ? "-" : "") + std::string(s);
    std::int64_t out = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Out-of-range text such as "9223372036854775808" makes from_chars fail, so text overflow
    // gives nullopt rather than a clamped value. "-9223372036854775808" still parses because the
    // sign was put back.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
}

} // namespace

// Any text that read_text cannot turn into an AuthStore yields a default AuthStore, so callers
// never see a read error.
AuthStore auth_store_from_text(std::string_view text) {
    auto store = json::read_text<AuthStore>(text);
    if (!store) return AuthStore{};
    return std::move(*store);
}

// A token without an expiry counts as usable. With expiry E, the token is refused once now_ms +
// kTokenExpiryMarginMs reaches E, that is, from E − margin onward, inclusive.
std::optional<std::string> usable_access_token(AuthStore const& store, std::int64_t now_ms) {
    if (!store.access_token) return std::nullopt;
    if (store.token_expires_at && *store.token_expires_at <= now_ms + kTokenExpiryMarginMs) return std::nullopt;
    return store.access_token;
}

std::optional<CodingPlanSubscription> read_subscription_item(json::Value const& item) {
    auto const id = exact_i64(account_records_member(item, "id"));
    // Only an item whose "id" is an exact JSON integer is kept. {"id":"7"} is dropped because text
    // is not read as an integer.
    if (!id) return std::nullopt;
    CodingPlanSubscription s;
    s.id = *id;
    // Fields read with any_text keep an empty string. Those read with non_empty_text treat "" as
    // absent. Those read with text_or_empty are never absent and default to "".
    s.unique_id = any_text(account_records_member(item, "uniqueId"));
    s.goods_id = text_or_empty(account_records_member(item, "goodsId"));
    s.goods_name = non_empty_text(account_records_member(item, "goodsName"));
    s.plan_type = text_or_empty(account_records_member(item, "planType"));
    s.plan_type_text = non_empty_text(account_records_member(item, "planTypeText"));
    s.plan_tier = text_or_empty(account_records_member(item, "planTier"));
    s.show_plan_tier = non_empty_text(account_records_member(item, "showPlanTier"));
    s.trigger = text_or_empty(account_records_member(item, "trigger"));
    // A missing or non-integer status becomes 0, so 0 cannot be told apart from an unusable value.
    s.status = exact_i64(account_records_member(item, "status")).value_or(0);
    json::Value const* active = account_records_member(item, "active");
    // Only a JSON true counts; the text "true" or the number 1 leave active false.
    s.active = active != nullptr && active->is_boolean() && active->get<bool>();
    s.status_text = non_empty_text(account_records_member(item, "statusText"));
    // Non-string and empty entries are skipped one by one; a missing or non-array member leaves
    // the list empty.
    if (json::Value const* models = account_records_member(item, "supportModels");
        models != nullptr && models->is_array())
        for (json::Value const& m : *models)
            if (m.is_string() && !m.get_ref<std::string const&>().empty())
                s.support_models.push_back(m.get<std::string>());
    // Prices accept numbers or numeric text, so "19.9" gives 19.9. Used and quota_limit accept
    // integer text, so "3" gives 3, and a float such as 2.9 is cut to 2.
    s.price = lenient_number(account_records_member(item, "price"));
    s.origin_price = lenient_number(account_records_member(item, "originPrice"));
    s.used = lenient_integer(account_records_member(item, "used"));
    s.quota_limit = lenient_integer(account_records_member(item, "quotaLimit"));
    s.order_no = any_text(account_records_member(item, "orderNo"));
    s.period_start = any_text(account_records_member(item, "periodStart"));
    s.period_end = any_text(account_records_member(item, "periodEnd"));
    s.created_time = any_text(account_records_member(item, "createdTime"));
    return s;
}

std::optional<CodingPlanBucket> read_bucket_item(json::Value const& item) {
    // The item is kept whenever "quotaCode" is a string, even an empty one.
    auto code = any_text(account_records_member(item, "quotaCode"));
    if (!code) return std::nullopt;
    CodingPlanBucket b;
    b.quota_code = std::move(*code);
    json::Value const* usage = account_records_member(item, "usagePercent");
    // Unlike the subscription prices, numeric text is not accepted here: a string "50" and a
    // missing value both give 0.0.
    b.usage_percent = usage != nullptr && usage->is_number() ? usage->get<double>() : 0.0;
    b.end_time = text_or_empty(account_records_member(item, "endTime"));
    return b;
}

// Each overload builds a function-local static table on its first call, and the language makes
// that initialisation run once even across threads. The keys are snake_case, unlike the camelCase
// keys the item readers above take. Changing a key string changes what is written and accepted
// under that name.
Record<AuthStore> const& json_record(std::type_identity<AuthStore>) {
    using R = AuthStore;
    static Record<R> const record{"AuthStore",
                                  {
                                      field("user", &R::user),
                                      field("access_token", &R::access_token),
                                      field("token_expires_at", &R::token_expires_at),
                                  }};
    return record;
}

Record<AuthLoginResult> const& json_record(std::type_identity<AuthLoginResult>) {
    using R = AuthLoginResult;
    static Record<R> const record{"AuthLoginResult",
                                  {
                                      field("status", &R::status),
                                      field("auth", &R::auth),
                                      field("message", &R::message),
                                      field("transient_error", &R::transient_error).omit_when_absent(),
                                  }};
    return record;
}

Record<UserProfile> const& json_record(std::type_identity<UserProfile>) {
    using R = UserProfile;
    static Record<R> const record{"UserProfile",
                                  {
                                      field("id", &R::id),
                                      field("name", &R::name),
                                      field("avatar", &R::avatar),
                                  }};
    return record;
}

Record<LoginState> const& json_record(std::type_identity<LoginState>) {
    using R = LoginState;
    static Record<R> const record{"LoginState",
                                  {
                                      field("logged_in", &R::logged_in),
                                      field("user", &R::user),
                                  }};
    return record;
}

Record<AuthRefreshResult> const& json_record(std::type_identity<AuthRefreshResult>) {
    using R = AuthRefreshResult;
    static Record<R> const record{"AuthRefreshResult",
                                  {
                                      field("auth", &R::auth),
                                      field("refreshed", &R::refreshed),
                                      field("logged_out", &R::logged_out),
                                  }};
    return record;
}

Record<ServiceBaseUrls> const& json_record(std::type_identity<ServiceBaseUrls>) {
    using R = ServiceBaseUrls;
    static Record<R> const record{"ServiceBaseUrls",
                                  {
                                      field("api", &R::api),
                                      field("coding", &R::coding),
                                  }};
    return record;
}

Record<QuillfenKeyView> const& json_record(std::type_identity<QuillfenKeyView>) {
    using R = QuillfenKeyView;
    static Record<R> const record{"QuillfenKeyView",
                                  {
                                      field("key_id", &R::key_id),
                                      field("name", &R::name),
                                      field("mask", &R::mask),
                                      field("created_at", &R::created_at),
                                      field("selected", &R::selected),
                                      field("billing", &R::billing),
                                  }};
    return record;
}

Record<QuillfenKeyList> const& json_record(std::type_identity<QuillfenKeyList>) {
    using R = QuillfenKeyList;
    static Record<R> const record{"QuillfenKeyList",
                                  {
                                      field("keys", &R::keys),
                                      field("complete", &R::complete),
                                  }};
    return record;
}

Record<TeamInfo> const& json_record(std::type_identity<TeamInfo>) {
    using R = TeamInfo;
    static Record<R> const record{"TeamInfo",
                                  {
                                      field("team_id", &R::team_id),
                                      field("team_name", &R::team_name),
                                      field("team_role", &R::team_role),
                                      field("allowed_models", &R::allowed_models),
                                      field("account_disabled", &R::account_disabled),
                                  }};
    return record;
}

Record<TeamQuota> const& json_record(std::type_identity<TeamQuota>) {
    using R = TeamQuota;
    static Record<R> const record{"TeamQuota",
                                  {
                                      field("unlimited", &R::unlimited),
                                      field("account_disabled", &R::account_disabled),
                                      field("period_limit_yuan", &R::period_limit_yuan),
                                      field("spent_yuan", &R::spent_yuan),
                                      field("remaining_yuan", &R::remaining_yuan),
                                      field("period_end", &R::period_end),
                                  }};
    return record;
}

Record<TeamOverview> const& json_record(std::type_identity<TeamOverview>) {
    using R = TeamOverview;
    static Record<R> const record{"TeamOverview",
                                  {
                                      field("team", &R::team),
                                      field("quota", &R::quota),
                                      field("quota_error", &R::quota_error),
                                  }};
    return record;
}

Record<TeamModelsResult> const& json_record(std::type_identity<TeamModelsResult>) {
    using R = TeamModelsResult;
    static Record<R> const record{"TeamModelsResult",
                                  {
                                      field("status", &R::status),
                                      field("team", &R::team),
                                  }};
    return record;
}

Record<CodingPlanBucket> const& json_record(std::type_identity<CodingPlanBucket>) {
    using R = CodingPlanBucket;
    static Record<R> const record{"CodingPlanBucket",
                                  {
                                      field("quota_code", &R::quota_code),
                                      field("usage_percent", &R::usage_percent),
                                      field("end_time", &R::end_time),
                                  }};
    return record;
}

Record<CodingPlanOverview> const& json_record(std::type_identity<CodingPlanOverview>) {
    using R = CodingPlanOverview;
    static Record<R> const record{"CodingPlanOverview",
                                  {
                                      field("plan_name", &R::plan_name),
                                      field("plan_tier", &R::plan_tier),
                                      field("period_end", &R::period_end),
                                      field("support_models", &R::support_models),
                                      field("buckets", &R::buckets),
                                  }};
    return record;
}

Record<FreeModelsResult> const& json_record(std::type_identity<FreeModelsResult>) {
    using R = FreeModelsResult;
    static Record<R> const record{"FreeModelsResult",
                                  {
                                      field("status", &R::status),
                                      field("overview", &R::overview),
                                  }};
    return record;
}

Record<AccountBalance> const& json_record(std::type_identity<AccountBalance>) {
    using R = AccountBalance;
    static Record<R> const record{"AccountBalance",
                                  {
                                      field("total", &R::total),
                                  }};
    return record;
}

Record<PlanQuotaBucket> const& json_record(std::type_identity<PlanQuotaBucket>) {
    using R = PlanQuotaBucket;
    static Record<R> const record{"PlanQuotaBucket",
                                  {
                                      field("quota_code", &R::quota_code),
                                      field("used", &R::used),
                                      field("limit", &R::limit),
                                      field("remaining", &R::remaining),
                                      field("end_time", &R::end_time),
                                  }};
    return record;
}

Record<AccountPlan> const& json_record(std::type_identity<AccountPlan>) {
    using R = AccountPlan;
    static Record<R> const record{"AccountPlan",
                                  {
                                      field("plan_tier", &R::plan_tier),
                                      field("period_end", &R::period_end),
                                      field("buckets", &R::buckets),
                                  }};
    return record;
}

Record<AccountBilling> const& json_record(std::type_identity<AccountBilling>) {
    using R = AccountBilling;
    static Record<R> const record{"AccountBilling",
                                  {
                                      field("balance", &R::balance),
                                      field("balance_error", &R::balance_error),
                                      field("plan", &R::plan),
                                      field("plan_error", &R::plan_error),
                                  }};
    return record;
}

// These keys differ from the ones read_subscription_item reads for the same members, for example
// quota_limit versus quotaLimit. A record written through this table is therefore not read back by
// read_subscription_item.
Record<CodingPlanSubscription> const& json_record(std::type_identity<CodingPlanSubscription>) {
    using R = CodingPlanSubscription;
    static Record<R> const record{"CodingPlanSubscription",
                                  {
                                      field("id", &R::id),
                                      field("unique_id", &R::unique_id),
                                      field("goods_id", &R::goods_id),
                                      field("goods_name", &R::goods_name),
                                      field("plan_type", &R::plan_type),
                                      field("plan_type_text", &R::plan_type_text),
                                      field("plan_tier", &R::plan_tier),
                                      field("show_plan_tier", &R::show_plan_tier),
                                      field("trigger", &R::trigger),
                                      field("status", &R::status),
                                      field("active", &R::active),
                                      field("status_text", &R::status_text),
                                      field("support_models", &R::support_models),
                                      field("price", &R::price),
                                      field("origin_price", &R::origin_price),
                                      field("used", &R::used),
                                      field("quota_limit", &R::quota_limit),
                                      field("order_no", &R::order_no),
                                      field("period_start", &R::period_start),
                                      field("period_end", &R::period_end),
                                      field("created_time", &R::created_time),
                                  }};
    return record;
}

// The content member is listed with its own key, alongside the page counters.
Record<CodingPlanSubscriptionPage> const& json_record(std::type_identity<CodingPlanSubscriptionPage>) {
    using R = CodingPlanSubscriptionPage;
    static Record<R> const record{"CodingPlanSubscriptionPage",
                                  {
                                      field("page_num", &R::page_num),
                                      field("page_size", &R::page_size),
                                      field("total", &R::total),
                                      field("page_count", &R::page_count),
                                      field("content", &R::content),
                                  }};
    return record;
}

// Only the masked key and the configured flag have keys in this table.
Record<WebSearchConfigView> const& json_record(std::type_identity<WebSearchConfigView>) {
    using R = WebSearchConfigView;
    static Record<R> const record{"WebSearchConfigView",
                                  {
                                      field("api_key_masked", &R::api_key_masked),
                                      field("configured", &R::configured),
                                  }};
    return record;
}

} // namespace korvane::forms
