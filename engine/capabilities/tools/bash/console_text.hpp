// Turning the bytes a command wrote into text. Most programs write UTF-8; some write UTF-16 (with
// or without a byte-order mark) and older ones a legacy East Asian encoding, which a fixed list of
// candidates and then a statistical detector recognise. The result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace nimbrell::process_output {

// The text of a process's output bytes: UTF-16 by mark or by its zero bytes, UTF-8 (an incomplete
// sequence at the end replaced), then GB18030, Big5, Shift_JIS and EUC-KR, then the detector's
// guess; UTF-8 with replacement characters when nothing fits.
[[nodiscard]] std::string decode_console_text(std::string_view bytes);

} // namespace nimbrell::process_output
