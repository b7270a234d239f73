// The token-service records: the state file "quillfen.json" (the free-tier key, the personal key
// slots and the team key, each with the models it may use, the user's model choices, the
// request-signing key and the billing flags), and what the token-service commands reply with (the
// status view, the stale-models answer and the model-list answer). No key is ever left out: an
// absent value is written as null, an empty list as [] and an empty map as {}. The maps keyed by
// model id or key fingerprint are written in ascending byte order; readers take any order, and an
// entry key given twice keeps its last value.
//
// "api_key" and "sign_key" are credentials: the owner of the state file keeps them protected at
// rest (desktop/secrets/) and never puts them into a log line or a reply; the views carry only a
// masked key.
#pragma once

#include "base/json/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// The reasoning-effort levels a model accepts.
struct EffortConfig {
    std::vector<std::string> reasoning_effort;
    friend bool operator==(EffortConfig const&, EffortConfig const&) = default;
};

// What the service told about one model.
struct StoredModelMeta {
    std::optional<std::string> display_name;
    std::optional<std::uint32_t> context_len; // tokens
    std::vector<std::string> modalities;
    std::optional<std::string> model_type;
    std::optional<EffortConfig> control_parameters;
    // Written, but skipped when read (a stored true reads back false).
    bool context_len_from_server = false;
    friend bool operator==(StoredModelMeta const&, StoredModelMeta const&) = default;
};

// The user's model choices remembered for one API key.
struct ModelPrefs {
    std::vector<std::string> disabled;
    std::vector<std::string> known; // enabled when the choice was made
    friend bool operator==(ModelPrefs const&, ModelPrefs const&) = default;
};

// How a key is paid for; all five flags are required when read and always written.
struct KeyBilling {
    bool system_managed = false;
    bool team = false;
    bool coding_plan = false;
    bool token_plan = false;
    bool balance = false;
    friend bool operator==(KeyBilling const&, KeyBilling const&) = default;
};

// The request-signing key issued at sign-in.
struct QuillfenSignKey {
    std::string key_id;
    std::string sign_key; // a credential
    std::optional<std::string> expire_at;
    friend bool operator==(QuillfenSignKey const&, QuillfenSignKey const&) = default;
};

// One bound API key with its model store; every key defaulted (an empty binding is all defaults).
struct Binding {
    std::optional<std::string> api_key; // a credential
    std::vector<std::string> enabled_models;
    std::vector<std::string> disabled_models;
    std::optional<QuillfenSignKey> sign_key;
    std::map<std::string, StoredModelMeta> model_meta;
    std::map<std::string, std::uint32_t> context_overrides; // tokens, set by the user
    std::map<std::string, ModelPrefs> model_prefs;          // by key fingerprint
    std::optional<KeyBilling> key_billing;
    std::vector<std::string> new_models;
    std::optional<std::int64_t> models_synced_at; // Unix seconds
    // The first 16 characters of the lower-case hex SHA-256 of the trimmed key the models were
    // stored with.
    std::optional<std::string> models_key_fp;
    friend bool operator==(Binding const&, Binding const&) = default;
};

// One personal ("pro") key slot: its own keys, then the binding's in the same object.
struct SlotBinding {
    std::string id;
    std::string label;
    Binding binding;
    friend bool operator==(SlotBinding const&, SlotBinding const&) = default;
};

// The team key: its own keys, then the binding's in the same object.
struct TeamBinding {
    std::optional<std::string> owner_account_id;
    std::optional<std::string> team_id;
    std::optional<std::string> key_id;
    std::optional<std::string> key_name;
    Binding binding;
    friend bool operator==(TeamBinding const&, TeamBinding const&) = default;
};

// "quillfen.json" as read: the current three keys and the keys of earlier layouts (one pro key,
// or one flat key binding), all optional; the loader turns it into a `QuillfenState`.
struct RawStore {
    std::optional<Binding> free;
    std::optional<Binding> pro;
    std::optional<std::vector<SlotBinding>> pros;
    std::optional<TeamBinding> team;
    std::optional<std::string> api_key;
    std::vector<std::string> enabled_models;
    std::vector<std::string> disabled_models;
    std::optional<std::string> model;
    std::optional<std::string> source;
    friend bool operator==(RawStore const&, RawStore const&) = default;
};

// "quillfen.json" as written (pretty): exactly "free", "pros" and "team".
struct QuillfenState {
    Binding free;
    std::vector<SlotBinding> pros;
    TeamBinding team;
    friend bool operator==(QuillfenState const&, QuillfenState const&) = default;
};

// One binding as the page sees it.
struct SlotStatusView {
    bool bound = false;
    std::optional<std::string> key_mask; // never the whole key
    std::vector<std::string> enabled_models;
    std::vector<std::string> disabled_models;
    std::map<std::string, StoredModelMeta> models_meta;
    std::optional<KeyBilling> key_billing;
    std::vector<std::string> new_models;
    friend bool operator==(SlotStatusView const&, SlotStatusView const&) = default;
};

// One personal slot as the page sees it: "id", "label", then the view's keys.
struct ProSlotStatusView {
    std::string id;
    std::string label;
    SlotStatusView view;
    friend bool operator==(ProSlotStatusView const&, ProSlotStatusView const&) = default;
};

// The reply of the token-service commands that change or show the state.
struct QuillfenStatusView {
    SlotStatusView free;
    SlotStatusView pro; // the first personal slot, or an unbound view
    SlotStatusView team;
    bool bound = false;
    std::vector<ProSlotStatusView> pros;
    friend bool operator==(QuillfenStatusView const&, QuillfenStatusView const&) = default;
};

// The reply of `quillfen_stale_models`.
struct StaleModelsView {
    bool free = false;
    bool team = false;
    std::vector<std::string> pros; // ids of the stale personal slots
    friend bool operator==(StaleModelsView const&, StaleModelsView const&) = default;
};

// One model of a model-list answer.
struct ModelListEntry {
    std::string id;
    std::string display_name;
    std::optional<std::uint32_t> context_len;
    std::vector<std::string> modalities;
    std::optional<std::string> model_type;
    std::optional<EffortConfig> control_parameters;
    friend bool operator==(ModelListEntry const&, ModelListEntry const&) = default;
};

// The reply of a model-list request.
struct ModelListReply {
    bool ok = false;
    std::optional<std::uint16_t> status; // HTTP status; none when no answer arrived
    std::vector<ModelListEntry> models;
    std::string message;
    friend bool operator==(ModelListReply const&, ModelListReply const&) = default;
};

// How old a stored model list may grow before it counts as stale.
inline constexpr std::int64_t kModelsStaleAfterSeconds = 21'600;

// Whether a binding's models are stale at `now` (Unix seconds): a key is bound and its list was
// never stored, or was stored more than `max_age` seconds before now.
[[nodiscard]] bool models_stale(Binding const& binding, std::int64_t now,
                                std::int64_t max_age = kModelsStaleAfterSeconds);
// The stale-models answer for a state.
[[nodiscard]] StaleModelsView stale_models(QuillfenState const& state, std::int64_t now,
                                           std::int64_t max_age = kModelsStaleAfterSeconds);

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::Record<EffortConfig> const& json_record(std::type_identity<EffortConfig>);
[[nodiscard]] json::KindOf<StoredModelMeta> const& json_kind(std::type_identity<StoredModelMeta>);
[[nodiscard]] json::Record<ModelPrefs> const& json_record(std::type_identity<ModelPrefs>);
[[nodiscard]] json::Record<KeyBilling> const& json_record(std::type_identity<KeyBilling>);
[[nodiscard]] json::Record<QuillfenSignKey> const& json_record(std::type_identity<QuillfenSignKey>);
[[nodiscard]] json::Record<Binding> const& json_record(std::type_identity<Binding>);
[[nodiscard]] json::Record<SlotBinding> const& json_record(std::type_identity<SlotBinding>);
[[nodiscard]] json::Record<TeamBinding> const& json_record(std::type_identity<TeamBinding>);
[[nodiscard]] json::Record<RawStore> const& json_record(std::type_identity<RawStore>);
[[nodiscard]] json::Record<QuillfenState> const& json_record(std::type_identity<QuillfenState>);
[[nodiscard]] json::Record<SlotStatusView> const& json_record(std::type_identity<SlotStatusView>);
[[nodiscard]] json::Record<ProSlotStatusView> const& json_record(std::type_identity<ProSlotStatusView>);
[[nodiscard]] json::Record<QuillfenStatusView> const& json_record(std::type_identity<QuillfenStatusView>);
[[nodiscard]] json::Record<StaleModelsView> const& json_record(std::type_identity<StaleModelsView>);
[[nodiscard]] json::Record<ModelListEntry> const& json_record(std::type_identity<ModelListEntry>);
[[nodiscard]] json::Record<ModelListReply> const& json_record(std::type_identity<ModelListReply>);

} // namespace korvane::forms
