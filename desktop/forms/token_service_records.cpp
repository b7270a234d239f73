/*
 * Describes how each token-service record is read from and written to JSON, and decides whether a
 * binding's stored model list is stale. Each description is a function-local static built on the
 * first call and returned by reference, so every later call shares that one instance.
 * StoredModelMeta has two descriptions, one for reading and one for writing, and json_kind joins
 * them so a record reads five keys but writes six. stale_models runs models_stale over the free
 * binding, the team binding and each personal slot.
 */
#include "desktop/forms/token_service_records.hpp"

#include "base/json/record_write.hpp"

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

// The model metadata is read by its first five keys; the sixth is written only.
json::RecordInfo const& model_meta_read_info() {
    using M = StoredModelMeta;
    // All five fields are marked or_default, so an absent key leaves the member at its default.
    // context_len_from_server is not listed, so it is never read and stays false; the Binding test
    // reads a stored true back as false.
    static Record<M> const record{"StoredModelMeta",
                                  {
                                      field("display_name", &M::display_name).or_default(),
                                      field("context_len", &M::context_len).or_default(),
                                      field("modalities", &M::modalities).or_default(),
                                      field("model_type", &M::model_type).or_default(),
                                      field("control_parameters", &M::control_parameters).or_default(),
                                  }};
    return record.info();
}

json::RecordInfo const& model_meta_write_info() {
    using M = StoredModelMeta;
    // Lists the same five keys in the same order plus the flag, with no defaults. json_kind uses
    // it only to write, so written text always carries all six keys.
    static Record<M> const record{"StoredModelMeta",
                                  {
                                      field("display_name", &M::display_name),
                                      field("context_len", &M::context_len),
                                      field("modalities", &M::modalities),
                                      field("model_type", &M::model_type),
                                      field("control_parameters", &M::control_parameters),
                                      field("context_len_from_server", &M::context_len_from_server),
                                  }};
    return record.info();
}

} // namespace

// Decides staleness in three steps: no key means never stale, whatever the sync time; a key with
// no sync time is always stale; otherwise the list is stale only when its age strictly exceeds
// max_age. With now = 1'700'000'000 and max_age = 21'600, a sync at now - 21'600 is fresh and one
// at now - 21'601 is stale.
bool models_stale(Binding const& binding, std::int64_t now, std::int64_t max_age) {
    if (!binding.api_key) return false;
    if (!binding.models_synced_at) return true;
    // now - synced > max_age, without overflow for any pair of values.
    std::int64_t const synced = *binding.models_synced_at;
    // A sync time later than now counts as fresh; the test gives now + 5. This check also
    // guarantees that the subtraction below is never negative.
    if (synced > now) return false;
    // The difference can exceed the int64 range: synced = INT64_MIN and now = 1'700'000'000 give
    // about 2^63 + 1.7e9. It still fits in uint64, and unsigned subtraction wraps modulo 2^64, so
    // the result is exact. That case reads as stale.
    return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(synced) > static_cast<std::uint64_t>(max_age);
}

// free and team are single flags. pros keeps the ids of the stale slots in the state's slot order.
StaleModelsView stale_models(QuillfenState const& state, std::int64_t now, std::int64_t max_age) {
    StaleModelsView view;
    view.free = models_stale(state.free, now, max_age);
    view.team = models_stale(state.team.binding, now, max_age);
    // Slots are not deduplicated, so two stale slots that share an id both add it.
    for (SlotBinding const& slot : state.pros)
        if (models_stale(slot.binding, now, max_age)) view.pros.push_back(slot.id);
    return view;
}

// A missing reasoning_effort becomes an empty list. An explicit null is still a read error; the
// Binding test expects "expected a sequence".
Record<EffortConfig> const& json_record(std::type_identity<EffortConfig>) {
    static Record<EffortConfig> const record{"EffortConfig",
                                             {field("reasoning_effort", &EffortConfig::reasoning_effort).or_default()}};
    return record;
}

// The lambda runs once, on the first call, to initialize the static. Reading uses the five-key
// description. Writing goes through a custom writer that captures the six-key kind by value and
// renders the meta with it. The result is why the flag is written but never read back.
json::KindOf<StoredModelMeta> const& json_kind(std::type_identity<StoredModelMeta>) {
    static json::KindOf<StoredModelMeta> const k = [] {
        json::KindOf<StoredModelMeta> const reading{json::detail::make_record_kind(&model_meta_read_info)};
        auto const writing = json::detail::make_record_kind(&model_meta_write_info);
        return json::written_by(reading, [writing](std::string& out, StoredModelMeta const& meta) {
            json::write_kind_text(*writing, &meta, out);
        });
    }();
    return k;
}

// Both lists default to empty when absent.
Record<ModelPrefs> const& json_record(std::type_identity<ModelPrefs>) {
    static Record<ModelPrefs> const record{"ModelPrefs",
                                           {
                                               field("disabled", &ModelPrefs::disabled).or_default(),
                                               field("known", &ModelPrefs::known).or_default(),
                                           }};
    return record;
}

// No field is defaulted, so every one of the five flags must be present when read. A missing
// "balance" and a two-element array are both read errors in the RawStore test.
Record<KeyBilling> const& json_record(std::type_identity<KeyBilling>) {
    using K = KeyBilling;
    static Record<K> const record{"KeyBilling",
                                  {
                                      field("system_managed", &K::system_managed),
                                      field("team", &K::team),
                                      field("coding_plan", &K::coding_plan),
                                      field("token_plan", &K::token_plan),
                                      field("balance", &K::balance),
                                  }};
    return record;
}

// key_id and sign_key are required; only expire_at may be absent. {"key_id":"i"} fails with a
// missing sign_key.
Record<QuillfenSignKey> const& json_record(std::type_identity<QuillfenSignKey>) {
    using K = QuillfenSignKey;
    static Record<K> const record{"QuillfenSignKey",
                                  {
                                      field("key_id", &K::key_id),
                                      field("sign_key", &K::sign_key),
                                      field("expire_at", &K::expire_at).or_default(),
                                  }};
    return record;
}

// Every field is defaulted, so both {} and [] read as an all-default binding. Key order here is
// the written order, and the test's kEmptyBinding text repeats it.
Record<Binding> const& json_record(std::type_identity<Binding>) {
    using B = Binding;
    static Record<B> const record{"Binding",
                                  {
                                      field("api_key", &B::api_key).or_default(),
                                      field("enabled_models", &B::enabled_models).or_default(),
                                      field("disabled_models", &B::disabled_models).or_default(),
                                      field("sign_key", &B::sign_key).or_default(),
                                      field("model_meta", &B::model_meta).or_default(),
                                      field("context_overrides", &B::context_overrides).or_default(),
                                      field("model_prefs", &B::model_prefs).or_default(),
                                      field("key_billing", &B::key_billing).or_default(),
                                      field("new_models", &B::new_models).or_default(),
                                      field("models_synced_at", &B::models_synced_at).or_default(),
                                      field("models_key_fp", &B::models_key_fp).or_default(),
                                  }};
    return record;
}

// id and label are required. The binding's keys are flattened into the same object after them. In
// the QuillfenState test, keys that neither the slot nor the binding knows are read and then
// dropped on writing.
Record<SlotBinding> const& json_record(std::type_identity<SlotBinding>) {
    static Record<SlotBinding> const record{"SlotBinding",
                                            {
                                                field("id", &SlotBinding::id),
                                                field("label", &SlotBinding::label),
                                                field("binding", &SlotBinding::binding).flatten(),
                                            }};
    return record;
}

// The team's four keys are optional, and the binding's keys follow them in the same object through
// flatten.
Record<TeamBinding> const& json_record(std::type_identity<TeamBinding>) {
    using T = TeamBinding;
    static Record<T> const record{"TeamBinding",
                                  {
                                      field("owner_account_id", &T::owner_account_id).or_default(),
                                      field("team_id", &T::team_id).or_default(),
                                      field("key_id", &T::key_id).or_default(),
                                      field("key_name", &T::key_name).or_default(),
                                      field("binding", &T::binding).flatten(),
                                  }};
    return record;
}

// Every key is defaulted, so an empty object reads with each optional null and each list empty.
// The flat earlier layout reads unchanged into api_key, enabled_models, disabled_models, model and
// source.
Record<RawStore> const& json_record(std::type_identity<RawStore>) {
    using R = RawStore;
    static Record<R> const record{"RawStore",
                                  {
                                      field("free", &R::free).or_default(),
                                      field("pro", &R::pro).or_default(),
                                      field("pros", &R::pros).or_default(),
                                      field("team", &R::team).or_default(),
                                      field("api_key", &R::api_key).or_default(),
                                      field("enabled_models", &R::enabled_models).or_default(),
                                      field("disabled_models", &R::disabled_models).or_default(),
                                      field("model", &R::model).or_default(),
                                      field("source", &R::source).or_default(),
                                  }};
    return record;
}

Record<QuillfenState> const& json_record(std::type_identity<QuillfenState>) {
    // Writes exactly "free", "pros" and "team", in that order. Each one is defaulted on read, so
    // an empty object yields an all-default state.
    static Record<QuillfenState> const record{"RawStore",
                                              {
                                                  field("free", &QuillfenState::free).or_default(),
                                                  field("pros", &QuillfenState::pros).or_default(),
                                                  field("team", &QuillfenState::team).or_default(),
                                              }};
    return record;
}

// Nothing is defaulted. Each key is written in this order, with an absent optional written as
// null.
Record<SlotStatusView> const& json_record(std::type_identity<SlotStatusView>) {
    using V = SlotStatusView;
    static Record<V> const record{"SlotStatusView",
                                  {
                                      field("bound", &V::bound),
                                      field("key_mask", &V::key_mask),
                                      field("enabled_models", &V::enabled_models),
                                      field("disabled_models", &V::disabled_models),
                                      field("models_meta", &V::models_meta),
                                      field("key_billing", &V::key_billing),
                                      field("new_models", &V::new_models),
                                  }};
    return record;
}

// id and label come first, then the view's keys in the same object through flatten.
Record<ProSlotStatusView> const& json_record(std::type_identity<ProSlotStatusView>) {
    static Record<ProSlotStatusView> const record{"ProSlotStatusView",
                                                  {
                                                      field("id", &ProSlotStatusView::id),
                                                      field("label", &ProSlotStatusView::label),
                                                      field("view", &ProSlotStatusView::view).flatten(),
                                                  }};
    return record;
}

// The writing order free, pro, team, bound, pros is checked as one contiguous substring in the
// views test.
Record<QuillfenStatusView> const& json_record(std::type_identity<QuillfenStatusView>) {
    using V = QuillfenStatusView;
    static Record<V> const record{"QuillfenStatusView",
                                  {
                                      field("free", &V::free),
                                      field("pro", &V::pro),
                                      field("team", &V::team),
                                      field("bound", &V::bound),
                                      field("pros", &V::pros),
                                  }};
    return record;
}

// pros is written as a list of slot ids, for example ["slot2","slot4","slot6"].
Record<StaleModelsView> const& json_record(std::type_identity<StaleModelsView>) {
    static Record<StaleModelsView> const record{"StaleModelsView",
                                                {
                                                    field("free", &StaleModelsView::free),
                                                    field("team", &StaleModelsView::team),
                                                    field("pros", &StaleModelsView::pros),
                                                }};
    return record;
}

// control_parameters is written as an object even when its list is empty, as
// {"reasoning_effort":[]}.
Record<ModelListEntry> const& json_record(std::type_identity<ModelListEntry>) {
    using E = ModelListEntry;
    static Record<E> const record{"ModelListEntry",
                                  {
                                      field("id", &E::id),
                                      field("display_name", &E::display_name),
                                      field("context_len", &E::context_len),
                                      field("modalities", &E::modalities),
                                      field("model_type", &E::model_type),
                                      field("control_parameters", &E::control_parameters),
                                  }};
    return record;
}

// status is written as null when absent, as in a reply where no answer arrived.
Record<ModelListReply> const& json_record(std::type_identity<ModelListReply>) {
    static Record<ModelListReply> const record{"ModelListReply",
                                               {
                                                   field("ok", &ModelListReply::ok),
                                                   field("status", &ModelListReply::status),
                                                   field("models", &ModelListReply::models),
                                                   field("message", &ModelListReply::message),
                                               }};
    return record;
}

} // namespace korvane::forms
