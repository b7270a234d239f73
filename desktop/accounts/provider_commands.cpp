/*
 * Registers the provider commands with the dispatcher; each body takes the call arguments and
 * returns JSON text or an error string. Without a secrets store, every command except the preset
 * list is registered to fail with one message, so the file is never read or written. Otherwise
 * each body keeps its own copy of `file` and loads, changes and saves the config within one call.
 * provider_test keeps the runtime by reference and blocks on run_check.
 */
#include "desktop/accounts/provider_commands.hpp"

#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "desktop/accounts/provider_check.hpp"
#include "desktop/accounts/provider_presets.hpp"
#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"

namespace korvane::provider_commands {
namespace {

using commands::BodyResult;
using commands::CallArguments;

// Reads with `at` and a typed get, so a missing key or a non-string value throws here instead of
// returning an error.
std::string text_of(CallArguments const& args, char const* key) {
    return args.values.at(key).get<std::string>();
}

// A record argument read by its form; its shape errors read as the dispatcher's argument errors.
template <class T>
std::expected<T, std::string> record_of(CallArguments const& args, char const* command, char const* key) {
    auto value = json_forms::read_value<T>(args.values.at(key));
    // The reader's error is wrapped with the command and key names, so it reads like the other
    // argument errors.
    if (!value) return std::unexpected(json::invalid_args(command, key, value.error()).template get<std::string>());
    return value;
}

// On success the reply is the JSON text null; on failure the error text is passed through.
BodyResult null_or_error(std::expected<void, std::string> const& done) {
    if (!done) return std::unexpected(done.error());
    return std::string("null");
}

constexpr char const* kNoStoreText = "the credentials store is not open: provider keys cannot be read or saved";

std::string not_stored(std::string const& name) {
    return "provider 不存在：" + name;
}

} // namespace

void register_bodies(commands::Dispatcher& dispatcher, async::Runtime& runtime, providers::ProvidersFile file) {
    dispatcher.add_body("provider_presets_list", [](CallArguments const&) -> BodyResult {
        return command_reply::encode(provider_presets::list_presets());
    });
    // This choice is made once, when the commands are registered.
    if (file.secrets == nullptr) {
        // Without the credentials store no key can be read or sealed: nothing of the file is touched.
        for (char const* command :
             {"providers_get", "providers_save", "providers_set_default", "providers_set_disabled", "providers_reorder",
              "provider_reveal_key", "provider_test"})
            dispatcher.add_body(
                command, [](CallArguments const&) -> BodyResult { return std::unexpected(std::string(kNoStoreText)); });
        return;
    }
    dispatcher.add_body("providers_get", [file](CallArguments const&) -> BodyResult {
        return command_reply::encode(providers::config_for_display(providers::load_providers_config(file)));
    });
    dispatcher.add_body("providers_save", [file](CallArguments const& args) -> BodyResult {
        auto submitted = record_of<forms::ProvidersConfigDto>(args, "providers_save", "config");
        if (!submitted) return std::unexpected(submitted.error());
        return null_or_error(
            providers::save_providers_config(file, providers::save_from_settings(file, std::move(*submitted))));
    });
    dispatcher.add_body("providers_set_default", [file](CallArguments const& args) -> BodyResult {
        std::string const name = text_of(args, "name");
        auto config = providers::load_providers_config(file);
        // An empty name clears the default and needs no lookup; any other name must be stored,
        // e.g. an unknown "x" fails with not_stored("x").
        if (!name.empty() && !config.providers.contains(name)) return std::unexpected(not_stored(name));
        config.default_provider = name;
        return null_or_error(providers::save_providers_config(file, config));
    });
    dispatcher.add_body("providers_set_disabled", [file](CallArguments const& args) -> BodyResult {
        return null_or_error(
            providers::set_disabled(file, text_of(args, "name"), args.values.at("disabled").get<bool>()));
    });
    // A position counts for every id, also one that names no provider.
    dispatcher.add_body("providers_reorder", [file](CallArguments const& args) -> BodyResult {
        // E.g. ids ["b","zz","a"] give b order 0 and a order 2; "zz" takes position 1 though no
        // provider has it, and providers not listed keep their order.
        auto const ids = args.values.at("ids").get<std::vector<std::string>>();
        auto config = providers::load_providers_config(file);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto found = config.providers.find(ids[i]);
            if (found != config.providers.end()) found->second.order = static_cast<std::uint32_t>(i);
        }
        return null_or_error(providers::save_providers_config(file, config));
    });
    dispatcher.add_body("provider_reveal_key", [file](CallArguments const& args) -> BodyResult {
        auto key = providers::reveal_key(file, text_of(args, "name"));
        // When no key comes back, the reply is JSON null, not an error.
        if (!key) return std::string("null");
        // The key is encoded as a JSON string, so any quotes and backslashes in it are escaped.
        return json::Value(*key).dump();
    });
    // Runs on the blocking pool: waiting here for the request keeps no task thread.
    dispatcher.add_body("provider_test", [file, &runtime](CallArguments const& args) -> BodyResult {
        auto dto = record_of<forms::ProviderDto>(args, "provider_test", "dto");
        if (!dto) return std::unexpected(dto.error());
        // The name is optional; without it, resolve_key uses the form's key as given.
        std::optional<std::string> const name =
            args.values.contains("name") ? std::optional<std::string>(text_of(args, "name")) : std::nullopt;
        auto key = provider_test::resolve_key(file, *dto, name);
        auto checked = runtime.block_on(provider_test::run_check(runtime, std::move(*dto), std::move(key)));
        // An empty block_on result means the check task gave no value; this is reported as an
        // error, not as a failed check.
        if (!checked) return std::unexpected(std::string("provider check did not finish"));
        return command_reply::encode(*checked);
    });
}

} // namespace korvane::provider_commands
