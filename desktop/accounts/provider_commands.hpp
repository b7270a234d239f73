// The bodies of the commands through which the settings panel edits the user's own providers in
// "providers.json": read (every key masked), save (a masked key keeps the stored one), the default
// provider, switching one off, their order, revealing one stored key on request, the preset list
// and the check of a provider against its endpoint. Keys leave this module in clear only through
// `provider_reveal_key`, and never go to a log.
#pragma once

#include "desktop/accounts/providers.hpp"
#include "desktop/commands/dispatch.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::provider_commands {

// Registers the bodies over `file`, whose secret store must outlive the dispatcher; the provider
// check runs its requests on `runtime`. Without a secret store every command but the preset list
// answers that the credentials store is not open.
void register_bodies(commands::Dispatcher& dispatcher, async::Runtime& runtime, providers::ProvidersFile file);

} // namespace korvane::provider_commands
