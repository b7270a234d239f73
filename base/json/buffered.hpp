// Whether the readers are reading a value that a tagged or untagged enumeration buffered first.
// A few rules differ there, as they do in the wire format the texts come from: a plain enum's
// object form takes an empty object like null, an internally tagged enum's tag may be the
// variant's position, and a record's array form that is too long fails with "invalid length <n>,
// expected <m> elements in sequence". The enumeration readers (base/json/tagged.hpp) mark the
// stretch with a `BufferedRead`; it is per thread, since reading is.
#pragma once

namespace korvane::json {

// Whether a `BufferedRead` is alive on this thread.
[[nodiscard]] bool reading_buffered() noexcept;

// Marks reading on this thread as reading a buffered value while it lives.
class BufferedRead {
public:
    BufferedRead() noexcept;
    ~BufferedRead();
    BufferedRead(BufferedRead const&) = delete;
    BufferedRead& operator=(BufferedRead const&) = delete;
};

} // namespace korvane::json
