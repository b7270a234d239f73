#include "engine/capabilities/world/encoded_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/io/fd.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::world {
namespace {

// Everything the reader yields, in reads of at most `chunk` bytes.
std::string read_all(EncodedReader& reader, std::size_t chunk) {
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
        ssize_t const n = reader.fill(buffer.data(), buffer.size());
        EXPECT_GE(n, 0);
        if (n <= 0) return out;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// The size the reader is told may be off from what the file holds by the time it is read (it grew
// or shrank after its fstat): the reader still yields the whole file, whatever the size said.
TEST(EncodedReader, YieldsTheWholeFileWhateverItsExpectedSaid) {
    korvane::testing::TempDir dir;
    std::string const content(3000, 'x');
    test_util::write_file(dir.path(), "f.txt", content);
    struct Case {
        char const* name;
        std::optional<std::uint64_t> expected;
        std::size_t chunk;
    };
    Case const cases[] = {
        {"unknown", std::nullopt, 64 * 1024},        {"exact", 3000, 64 * 1024},
        {"exact, read in pieces", 3000, 1000},       {"grown since", 1000, 64 * 1024},
        {"grown since, read in pieces", 1000, 1000}, {"shrunk since", 5000, 64 * 1024},
        {"empty when looked at", 0, 64 * 1024},
    };
    for (Case const& c : cases) {
        korvane::io::UniqueFd fd(::open((dir / "f.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        EncodedReader reader(fd.get(), c.expected);
        EXPECT_EQ(read_all(reader, c.chunk), content) << c.name;
    }
}

// A descriptor left non-blocking that has nothing yet is made blocking and waited on, rather
// than failing the read: here a pipe whose writer comes a little later.
TEST(EncodedReader, NonBlockingDescriptorThatWouldBlockIsWaitedOn) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    korvane::io::UniqueFd read_end(ends[0]);
    korvane::io::UniqueFd write_end(ends[1]);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(write_end.get(), "late text", 9), 9);
        (void)write_end.close();
    });
    EncodedReader reader(read_end.get());
    EXPECT_EQ(read_all(reader, 64), "late text");
    writer.join();
}

} // namespace
} // namespace nimbrell::world
