/*
 * Checks the small steps a spare host is put together from: reading its token, judging the
 * customer entrypoint, preparing the executor's socket path, writing the ready file, binding a
 * listener and wording the error of a stopped server. Each test stands alone and uses the real
 * file system or real sockets where the step does. Exact error texts are compared in most places,
 * so rewording a message means changing the test with it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/spare.hpp"

namespace ostrel::host::spare {
namespace {

namespace fs = std::filesystem;

TEST(SpareToken, LengthAndPresence) {
  EXPECT_TRUE(spare_token_from(std::string(32, 'a').c_str()));
  auto short_token = spare_token_from(std::string(31, 'a').c_str());
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().to_string(), "spare token is too short");
  auto missing = spare_token_from(nullptr);
  ASSERT_FALSE(missing);
  // The front context is the outermost message; the text of the whole error may say more.
  EXPECT_EQ(missing.error().contexts().front(), "spare token missing");
  // The byte 0xff never occurs in UTF-8. With 41 bytes the token is long enough, so only its
  // encoding can make it count as missing.
  const std::string not_unicode = std::string(40, 'a') + "\xff";
  EXPECT_EQ(spare_token_from(not_unicode.c_str()).error().contexts().front(), "spare token missing");
}

TEST(SpareEntrypoint, OnlyCompiledModulesUnderCustomer) {
  EXPECT_TRUE(check_customer_entrypoint("/customer/app/main.mjs"));
  EXPECT_TRUE(check_customer_entrypoint("/customer/main.pyz"));
  // The near misses matter most: "/customers" shares the prefix without being the directory, ".mj"
  // is a cut-off extension, and a ".." component is refused even where the path would still end up
  // under /customer.
  for (std::string_view bad : {"/customer/../main.mjs", "/customers/main.mjs", "/customer/main.js",
                               "/customer/x.mj", "/customer/a/../b.pyz", "/customer/.."}) {
    SCOPED_TRACE(bad);
    auto refused = check_customer_entrypoint(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "customer entrypoint must be a compiled module under /customer");
  }
}

// The process id keeps test processes that run side by side apart, and the destructor cleans up
// even when an ASSERT leaves the test early.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("hostep-spare-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SpareExecutorSocket, StaleSocketReplacedRegularFileRefused) {
  TempDir dir;
  const fs::path socket_path = dir.path / "run" / "executor.sock";
  ASSERT_TRUE(prepare_executor_socket_path(socket_path));  // parent created
  EXPECT_TRUE(fs::is_directory(socket_path.parent_path()));

  // Binding creates the socket file and closing the descriptor does not remove it, which leaves
  // just what a process that ended would leave behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket_path));
  ASSERT_TRUE(prepare_executor_socket_path(socket_path));
  EXPECT_FALSE(fs::exists(socket_path));

  // The path was cleared above, so this creates a regular file there, which must be neither
  // removed nor replaced.
  std::ofstream(socket_path) << "x";
  auto refused = prepare_executor_socket_path(socket_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "refusing to replace non-socket actor executor path " + socket_path.string());
  EXPECT_TRUE(fs::exists(socket_path));

  // A path that cannot be looked at (a regular file as its parent) is that
  // failure itself.
  auto unreadable = prepare_executor_socket_path(socket_path / "executor.sock");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), Error::from_errno(ENOTDIR).to_string());
}

TEST(SpareReadyFile, WritesReadyAndReplacesContents) {
  TempDir dir;
  const fs::path ready = dir.path / "ready";
  // Longer than the new contents, so that writing without truncation would leave a tail and fail
  // the comparison.
  std::ofstream(ready) << "something much longer than ready";
  ASSERT_TRUE(write_ready_file(ready));
  std::ifstream in(ready);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "ready\n");
}

TEST(SpareBind, NumericAddressesAndHostNames) {
  boost::asio::io_context io;
  auto bind = [&](std::string address) {
    auto done = boost::asio::co_spawn(io, bind_tcp_listener(std::move(address)), boost::asio::use_future);
    // run() leaves the context stopped when its work is done, and this one is shared by all the
    // calls.
    io.restart();
    io.run();
    return done.get();
  };
  auto numeric = bind("127.0.0.1:0");
  ASSERT_TRUE(numeric) << numeric.error().to_string();
  // Port 0 asks the system for a free port, and port() must report the one that was given.
  EXPECT_NE(numeric->port(), 0);
  auto named = bind("localhost:0");
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_NE(named->port(), 0);
  // The port taken by the first listener: the plain I/O error of the bind.
  auto taken = bind("127.0.0.1:" + std::to_string(numeric->port()));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().contexts().empty()) << taken.error().to_string();
  // In turn: no port, a port that is no number, one above 65535, and a name under .invalid, which
  // is reserved never to resolve.
  for (std::string bad : {"localhost", "localhost:port", "localhost:70000", "no-such-host.invalid:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bind(bad));
  }
}

TEST(SpareServerStopped, ShowsBothLevelsOfTheTaskOutcome) {
  // The outer Result is the outcome of the task and the inner Status that of the server it ran, so
  // a server error appears as Ok(Err(...)).
  const std::vector<std::pair<Result<Status>, std::string>> cases = {
      {Status{}, "spare assignment server stopped: Ok(Ok(()))"},
      {Status(fail("address in use")), "spare assignment server stopped: Ok(Err(address in use))"},
      {fail("task panicked"), "spare assignment server stopped: Err(task panicked)"},
  };
  for (const auto& [outcome, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(server_stopped_error(outcome).to_string(), text);
  }
}

}  // namespace
}  // namespace ostrel::host::spare
