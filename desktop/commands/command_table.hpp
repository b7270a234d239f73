// The command surface between the page and the host: every command name the dispatcher accepts,
// whether its body runs at once or as a task, and the arguments it reads from the call in order.
// Names are matched whole and byte for byte; a name not in the table is not a command.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::commands {

// How a command's body is run.
enum class CommandKind : std::uint8_t {
    Synchronous,  // on the thread that delivers page calls, before the next call
    Asynchronous, // as a task on the shared runtime, answered when it ends
};

// What an argument is and where it comes from.
enum class ArgType : std::uint8_t {
    Text,        // a JSON string
    Flag,        // JSON true or false
    Integer,     // a JSON number without fraction
    Unsigned,    // a JSON number without fraction that fits an unsigned 64-bit integer
    Number,      // a JSON number read as a double
    TextList,    // a JSON array of strings
    Record,      // a JSON object in the form its owner gives
    RecordList,  // a JSON array of such objects
    Enumeration, // a named value (`PermissionMode`, `OpenTarget`)
    JsonValue,   // any JSON value, passed on as it is
    // Supplied by the call itself, never read from the JSON object.
    State,   // the managed `AppState`
    Dev,     // the managed `DevServer`
    Term,    // the managed `TerminalManager`
    App,     // the application handle
    Window,  // the calling window
    Webview, // the calling web view
    Request, // the whole request: raw body bytes and headers
};

// One argument of a command, in the order the body reads it.
struct ArgSpec {
    std::string key; // the JSON key, or "state", "dev", ... for injected arguments
    ArgType type = ArgType::Text;
    bool optional = false; // an absent key and a JSON null both mean "none"
    std::string type_name; // the record or enumeration type, for records and enumerations
};

// One command of the table.
struct CommandSpec {
    std::string_view name;
    CommandKind kind = CommandKind::Synchronous;
    // False while the body that defines the arguments is not part of this build: the call is then
    // answered without reading any argument.
    bool arguments_known = true;
    std::vector<ArgSpec> args;
};

// The whole table, sorted by name.
[[nodiscard]] std::span<CommandSpec const> command_table();

// The command of exactly this name (no trimming, no case folding), or null.
[[nodiscard]] CommandSpec const* find_command(std::string_view name);

} // namespace korvane::commands
