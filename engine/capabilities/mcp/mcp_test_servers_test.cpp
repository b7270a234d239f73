// The helpers of mcp_test_servers.hpp (compiled into the test binary only).
#include "engine/capabilities/mcp/mcp_test_servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>

#include "testing/source_path.hpp"

namespace nimbrell::mcp::test {

namespace async = korvane::async;
namespace process = korvane::process;
namespace fs = std::filesystem;

fs::path repo_root() {
    // Four parent_path steps drop the file name and the three directories engine, capabilities and
    // mcp.
    return korvane::testing::source_path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

fs::path npm_server(std::string const& package) {
    return repo_root() / "third_party" / "mcp-servers" / "node_modules" / "@modelcontextprotocol" / package / "dist" /
           "index.js";
}

fs::path scripted_server() {
    return korvane::testing::testdata_dir(__FILE__) / "scripted_stdio_server.py";
}

namespace {

// A port nobody listens on right now: bound on loopback, read back, released.
int free_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port, which getsockname then reads back.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // sin_port is in network byte order.
    int const port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

async::Task<bool> wait_for_listening(process::Child& child) {
    std::string seen;
    for (;;) {
        auto chunk = co_await child.read_stderr();
        // A failed or empty read means stderr ended before the message appeared, so the server is
        // taken as not started.
        if (!chunk || chunk->empty()) co_return false;
        seen += *chunk;
        // Chunks are accumulated so that a message split across reads is still found.
        if (seen.find("listening on port") != std::string::npos) co_return true;
    }
}

async::Task<bool> start_on(async::Executor strand, process::Child* child) {
    // The wait runs on the strand the child was spawned with.
    co_return co_await boost::asio::co_spawn(strand, wait_for_listening(*child), boost::asio::use_awaitable);
}

} // namespace

std::unique_ptr<EverythingHttp> EverythingHttp::start(async::Runtime& runtime) {
    int const port = free_port();
    process::SpawnOptions options;
    options.argv = {"node", npm_server("server-everything").string(), "streamableHttp"};
    // The server takes its port from the PORT environment variable.
    options.env.push_back({"PORT", std::to_string(port)});
    options.stdout_mode = process::Stdio::Null;
    options.stderr_mode = process::Stdio::Pipe;
    auto strand = boost::asio::make_strand(runtime.executor());
    auto child = process::Child::spawn(strand, options);
    if (!child) return nullptr;
    // block_on runs the wait to its end. A failed run and a false result both give null.
    auto listening = runtime.block_on(start_on(strand, child->get()));
    if (!listening || !*listening) return nullptr;
    (*child)->close_stderr();
    return std::unique_ptr<EverythingHttp>(new EverythingHttp(runtime, std::move(*child), port));
}

EverythingHttp::~EverythingHttp() {
    // The header says that the child's whole process group is killed.
    child_->kill();
}

} // namespace nimbrell::mcp::test
