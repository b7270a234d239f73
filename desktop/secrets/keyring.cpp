#include "desktop/secrets/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace korvane::secrets::keyring {

namespace {

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct SecretFree {
    void operator()(gchar* s) const { secret_password_free(s); }
};
struct TableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// A schema of one text attribute; libsecret keeps only pointers, so the names live here.
struct Schema {
    std::string name;
    std::string key;
    SecretSchema schema{};

    Schema(std::string_view schema_name, std::string_view attribute) : name(schema_name), key(attribute) {
        schema.name = name.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0].name = key.c_str();
        schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        schema.attributes[1].name = nullptr;
    }
};

std::unique_ptr<GHashTable, TableFree> attributes(std::string const& key, std::string const& value) {
    std::unique_ptr<GHashTable, TableFree> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup(key.c_str()), g_strdup(value.c_str()));
    return table;
}

// How long one keyring call may take. A Secret Service that never answers (a bus started for the
// call with no service behind it, an unlock prompt nobody sees) would otherwise hold the caller,
// which at start-up is the whole application.
constexpr guint kCallLimitMs = 10'000;

// Runs one asynchronous libsecret call on a private main context until it finishes or the limit
// cancels it; `start` begins the call with the cancellable, the callback and its data.
struct CallWait {
    GAsyncResult* result = nullptr;
};

template <class Start>
GAsyncResult* run_bounded(Start start) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    CallWait wait;
    start(
        cancellable,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            static_cast<CallWait*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
        },
        &wait);
    GSource* timer = g_timeout_source_new(kCallLimitMs);
    g_source_set_callback(
        timer,
        +[](gpointer data) -> gboolean {
            g_cancellable_cancel(G_CANCELLABLE(data));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context);
    while (wait.result == nullptr) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return wait.result;
}

KeyringError error_of(GError* raw, char const* what) {
    std::unique_ptr<GError, ErrorFree> e(raw);
    return KeyringError{std::string(what) + ": " + (e && e->message ? e->message : "unknown error")};
}

} // namespace

std::expected<std::optional<std::string>, KeyringError> lookup(std::string_view schema, std::string_view key,
                                                               std::string_view value) {
    Schema const s(schema, key);
    auto const attrs = attributes(s.key, std::string(value));
    GError* error = nullptr;
    GAsyncResult* result = run_bounded([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_lookupv(&s.schema, attrs.get(), cancellable, done, data);
    });
    std::unique_ptr<gchar, SecretFree> found(secret_password_lookup_finish(result, &error));
    g_object_unref(result);
    if (error != nullptr) return std::unexpected(error_of(error, "keyring lookup failed"));
    if (!found) return std::optional<std::string>();
    return std::optional<std::string>(std::string(found.get()));
}

std::expected<void, KeyringError> store(std::string_view schema, std::string_view key, std::string_view value,
                                        std::string_view label, std::string_view secret) {
    Schema const s(schema, key);
    auto const attrs = attributes(s.key, std::string(value));
    std::string const label_text(label);
    std::string const secret_text(secret);
    GError* error = nullptr;
    GAsyncResult* result = run_bounded([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_password_storev(&s.schema, attrs.get(), SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                               secret_text.c_str(), cancellable, done, data);
    });
    gboolean const ok = secret_password_store_finish(result, &error);
    g_object_unref(result);
    if (error != nullptr || !ok) return std::unexpected(error_of(error, "keyring store failed"));
    return {};
}

} // namespace korvane::secrets::keyring
