// The device id: one random identifier of the installation, kept in "<desktop home>/device.json"
// as {"device_id":"<uuid>"} and sent wherever the program identifies itself to the maker's
// services. The file is written atomically under "device.json.lock", so a crash mid-write or two
// first starts at once never leave two ids.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::device_id {

// The stored id (as stored, blanks included), or a new version-4 UUID written for next time.
// Never fails: when the file cannot be written the id is fresh on every call.
[[nodiscard]] std::string load_or_create(std::filesystem::path const& home);

// A new version-4 UUID in lower-case hyphenated form.
[[nodiscard]] std::string new_uuid_v4();

} // namespace korvane::device_id
