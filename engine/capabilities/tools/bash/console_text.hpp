// Turning the bytes a command wrote into text. Most programs write UTF-8; some write UTF-16 (with
// or without a byte-order mark) and older ones a legacy East Asian encoding, which a fixed list of
// candidates and then a statistical detector recognise. The result is always valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::process_output {

// The text of a process's output bytes: UTF-16 by mark or by its zero bytes, UTF-8 (an incomplete
// sequence at the end replaced), then GB18030, Big5, Shift_JIS and EUC-KR, then the detector's
// guess; UTF-8 with replacement characters when nothing fits.
[[nodiscard]] std::string decode_console_text(std::string_view bytes);

// `bytes` in the encoding that `label` names (WHATWG labels such as "gbk", "shift_jis",
// "iso-8859-1" included), a UTF-8 or UTF-16 byte-order mark deciding over it; malformed input
// becomes U+FFFD. None when the label names no encoding.
[[nodiscard]] std::optional<std::string> decode_labelled(std::string_view label, std::string_view bytes);

// `bytes` in the encoding a statistical detector guesses; none when it guesses nothing or the
// bytes are malformed in that encoding.
[[nodiscard]] std::optional<std::string> decode_detected(std::string_view bytes);

} // namespace nimbrell::process_output
