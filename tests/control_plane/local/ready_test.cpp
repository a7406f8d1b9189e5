// The ready descriptor written to the launcher, the claim of its descriptor
// at process entry, and the ready banner.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "control_plane/local/local.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::control_plane::local {
namespace {

// Checks how the control plane tells its launcher that it is ready: the exact JSON text, its
// delivery over a real pipe, the claim of the descriptor number at start, and the banner with its
// colours. A Pipe plays the launcher: a test passes on the write end and reads what arrives at the
// other. The write end belongs to the code under test or to the test body, so the destructor
// closes the read end alone.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);  // without close-on-exec, as a launcher hands it over
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    // A test that has closed the read end itself sets it to -1, so the number is not closed twice.
    if (read >= 0) ::close(read);
  }
  std::string read_all() const {
    std::string out;
    char buffer[256];
    // Ends at 0, end of file, or at -1, an error. End of file comes only once no write end is
    // open, so a sender that kept its end would block this loop.
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
};

// F_GETFD returns the descriptor's flags, 0 or more, and -1 for a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(ReadyDescriptor, ExactDocument) {
  const std::string plain =
      ready_descriptor("http://127.0.0.1:7100", std::nullopt, 123, "local", "north-america-east");
  EXPECT_EQ(plain,
            R"({"apiKey":null,"controlPlaneUrl":"http://127.0.0.1:7100","pid":123,"projectId":"local",)"
            R"("storageRegion":"north-america-east"})");
  // The closing brace is byte 124, so no newline follows it.
  EXPECT_EQ(plain.size(), 124u);
  // Quote, backslash, newline and control byte 1 are escaped, while the slash and the UTF-8 letter
  // pass through unchanged.
  EXPECT_EQ(ready_descriptor("http://127.0.0.1:1", std::string("a\"b\\c/d\n\x01é"), 7, "p", "r"),
            R"({"apiKey":"a\"b\\c/d\n\u0001é","controlPlaneUrl":"http://127.0.0.1:1","pid":7,)"
            R"("projectId":"p","storageRegion":"r"})");
}

TEST(ReadyDescriptor, WrittenWholeAndClosed) {
  // Without a descriptor there is nobody to notify, and that counts as success.
  EXPECT_TRUE(notify_launcher("http://127.0.0.1:7100", std::nullopt, "north-america-east", "local", std::nullopt));

  Pipe pipe;
  // The region comes before the project here, but after it in ready_descriptor.
  ASSERT_TRUE(notify_launcher("http://127.0.0.1:7100", std::string("k"), "north-america-east", "app", pipe.write));
  // Checked before reading, since read_all would hang on a write end still open.
  EXPECT_FALSE(is_open(pipe.write));
  // End of file right after the "}".
  EXPECT_EQ(pipe.read_all(),
            ready_descriptor("http://127.0.0.1:7100", std::string("k"), static_cast<std::uint64_t>(::getpid()), "app",
                             "north-america-east"));
}

TEST(ReadyDescriptor, ClosedAlsoWhenTheWriteFails) {
  ::signal(SIGPIPE, SIG_IGN);  // as the process entry does
  Pipe closed;
  ::close(closed.read);
  // The open below may reuse this number, which the destructor must then leave alone.
  closed.read = -1;
  auto broken = notify_launcher("http://127.0.0.1:7100", std::nullopt, "r", "local", closed.write);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "write ready descriptor " + std::to_string(closed.write) + ": Broken pipe (os error 32)");
  EXPECT_FALSE(is_open(closed.write));

  // A second way to fail: the descriptor is open, but not for writing, so the write gives EBADF.
  int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  auto refused = notify_launcher("http://127.0.0.1:7100", std::nullopt, "r", "local", read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EBADF);
  EXPECT_FALSE(is_open(read_only));
}

TEST(ReadyDescriptor, ClaimRefusesUnopenedNumbersAndIsNotInherited) {
  EXPECT_TRUE(claim_ready_descriptor(std::nullopt));
  // A negative number is refused without a system error in the text, unlike the closed one below.
  EXPECT_EQ(claim_ready_descriptor(-1).error().to_string(), "--ready-fd -1 is not an open file descriptor");
  // Opening and closing a file yields a valid number that is free again.
  int unused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unused, 0);
  ::close(unused);
  EXPECT_EQ(claim_ready_descriptor(unused).error().to_string(),
            "--ready-fd " + std::to_string(unused) + " is not an open file descriptor: Bad file descriptor (os error 9)");

  Pipe pipe;
  // $$ is the shell started by system(), so the probe succeeds only if that child inherited the
  // write end.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(pipe.write);
  ASSERT_EQ(std::system(probe.c_str()), 0) << "inherited before the claim";
  ASSERT_TRUE(claim_ready_descriptor(pipe.write));
  EXPECT_TRUE(::fcntl(pipe.write, F_GETFD) & FD_CLOEXEC);
  EXPECT_NE(std::system(probe.c_str()), 0) << "a child still holds the ready descriptor";
  ::close(pipe.write);
}

TEST(ReadyBanner, PlainTextAndStyles) {
  const std::string styled =
      styled_local_ready_message("http://127.0.0.1:7100", ".ostrel", "local", std::nullopt);
  const std::string plain = without_styles(styled);
  EXPECT_EQ(plain,
            "ostrel / local\n"
            "\n"
            "  Ready    http://127.0.0.1:7100\n"
            "  Project  local\n"
            "  State    .ostrel\n"
            "\n"
            "  Connect your application\n"
            "  Keep this server running. In your application project:\n"
            "\n"
            "  1. Configure your client\n"
            "     Paste the following into your client application's .env file.\n"
            "     This is the application that connects to this actor server.\n"
            "\n"
            "     OSTREL_CONTROL_PLANE_URL=http://127.0.0.1:7100\n"
            "     Authentication is disabled. No secret is needed for local development.\n"
            "\n"
            "  2. Generate your client\n"
            "     ostrel generate\n"
            "\n"
            "  Start your application backend with this .env loaded.\n");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // Padding stays outside the styles: "Ready" plus four spaces is nine columns, as is "Project"
  // plus two.
  EXPECT_TRUE(styled.starts_with("\x1b[1m\x1b[36mostrel\x1b[0m \x1b[90m/ local\x1b[0m\n\n  \x1b[1m\x1b[32mReady\x1b[0m    "))
      << styled;
  EXPECT_NE(styled.find("     \x1b[36mOSTREL_CONTROL_PLANE_URL=http://127.0.0.1:7100\x1b[0m\n"), std::string::npos);

  // Another project adds its line above the URL; a key turns authentication on.
  const std::string other = without_styles(
      styled_local_ready_message("http://127.0.0.1:9", "/data/dir", "shop", std::string("secret")));
  // The leading blank line proves that the project line comes first in its block.
  EXPECT_NE(other.find("\n\n     OSTREL_PROJECT_ID=shop\n     OSTREL_CONTROL_PLANE_URL=http://127.0.0.1:9\n"
                       "     Authentication is enabled. Set OSTREL_SECRET in your backend to the same value.\n"),
            std::string::npos)
      << other;
  EXPECT_NE(other.find("  State    /data/dir\n"), std::string::npos);
  EXPECT_EQ(other.find("secret\n"), std::string::npos) << "the key itself is never shown";
}

TEST(ReadyBanner, ColourFollowsTheConventions) {
  // The test's standard output is whatever ctest gives it; the variables win.
  {
    // With both variables set, NO_COLOR wins over CLICOLOR_FORCE.
    testing::ScopedEnv env({{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}});
    EXPECT_FALSE(stdout_takes_colour());
  }
  {
    testing::ScopedEnv env({{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", "1"}});
    EXPECT_TRUE(stdout_takes_colour());
  }
  // With neither variable set the terminal decides, so this case is checked only when standard
  // output is not one.
  if (::isatty(STDOUT_FILENO) != 1) {
    testing::ScopedEnv env({{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", std::nullopt}});
    EXPECT_FALSE(stdout_takes_colour());
  }
}

}  // namespace
}  // namespace ostrel::control_plane::local
