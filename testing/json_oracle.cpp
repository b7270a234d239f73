/*
 * Produces other programs' writings of the same JSON texts. python_json_forms writes every text as
 * a hex line to a temporary file and runs one python3 script over it. The script parses each text
 * and prints its compact and pretty forms, each followed by a NUL byte, and the output is split
 * back into pairs. jq_forms writes each text to its own file and runs jq once per file, taking
 * what it prints.
 */
#include "testing/json_oracle.hpp"

#include "testing/python_oracle.hpp"
#include "testing/temp_dir.hpp"

#include <cstdio>
#include <fstream>

namespace korvane::testing {

namespace {

// Each text becomes one line holding two lowercase hex digits per byte, so "{}" becomes "7b7d".
// Line feeds and other bytes inside a text therefore cannot break the one-text-per-line format the
// script reads.
void write_hex_lines(std::filesystem::path const& path, std::vector<std::string> const& texts) {
    std::ofstream file(path, std::ios::binary);
    for (auto const& text : texts) {
        // The unsigned char keeps bytes above 0x7f in 0 to 255, so each one prints as exactly two
        // digits.
        for (unsigned char const c : text) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            file << hex;
        }
        file << '\n';
    }
}

// What a shell command line prints (jq's forms; python3 runs through run_python).
std::string run(std::string const& command) {
    std::string out;
    // Goes through the shell. A pipe that cannot be opened yields an empty text, and the command's
    // exit status is not looked at.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Splits at each NUL byte (the separator the scripts below print after every result).
std::vector<std::string> split_nul(std::string const& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Only text ended by a NUL is returned: "a\0b\0" gives {"a", "b"}, and "a\0b" gives only
    // {"a"}.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

} // namespace

std::vector<PythonForms> python_json_forms(std::vector<std::string> const& texts) {
    TempDir dir;
    write_hex_lines(dir / "in.hex", texts);
    std::string_view const script = "import json, sys\n"
                                    "out = sys.stdout.buffer\n"
                                    "for line in open(sys.argv[1]):\n"
                                    "    v = json.loads(bytes.fromhex(line.strip()).decode('utf-8'))\n"
                                    "    for form in (json.dumps(v, separators=(',', ':'), ensure_ascii=False),\n"
                                    "                 json.dumps(v, indent=2, ensure_ascii=False)):\n"
                                    "        out.write(form.encode('utf-8') + b'\\0')\n";
    auto const parts = split_nul(run_python(script, {(dir / "in.hex").string()}));
    std::vector<PythonForms> out;
    // The script prints compact then pretty for each text, so parts alternate. The i + 1 bound
    // drops an unpaired last part, and empty output (python3 not run) gives an empty result.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) out.push_back({parts[i], parts[i + 1]});
    return out;
}

std::vector<std::string> jq_forms(std::vector<std::string> const& texts, bool pretty) {
    TempDir dir;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto const path = dir / ("in" + std::to_string(i) + ".json");
        std::ofstream(path, std::ios::binary) << texts[i];
        // The filter "." passes the value through unchanged; "-c" selects one-line output.
        std::string text = run(std::string("jq ") + (pretty ? "" : "-c ") + ". " + path.string());
        // jq ends its output with one line feed. Only that one is removed, so the pretty form
        // keeps its inner line breaks.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back(std::move(text));
    }
    return out;
}

} // namespace korvane::testing
