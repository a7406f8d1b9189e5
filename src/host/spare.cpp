#include "host/spare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/utf8.hpp"

namespace ostrel::host::spare {

namespace asio = boost::asio;

asio::awaitable<Status> serve(ostrel::http::TcpListener listener, std::string spare_token,
                              assignment::AssignmentSender assignment, async::CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  ostrel::http::Server server(executor, assignment::router(std::move(spare_token), std::move(assignment)));
  co_return co_await server.serve_until(std::move(listener), token.cancelled());
}

Result<Secret> spare_token_from(const char* value) {
  if (value == nullptr || !is_valid_utf8(value))
    return fail(Error("environment variable not found").context("spare token missing"));
  std::string token(value);
  if (token.size() < 32) return fail("spare token is too short");
  return Secret(std::move(token));
}

Status check_customer_entrypoint(std::string_view entrypoint) {
  auto refuse = [] { return fail("customer entrypoint must be a compiled module under /customer"); };
  if (entrypoint.size() < 10 || !entrypoint.starts_with("/customer/")) return refuse();
  if (!entrypoint.ends_with(".mjs") && !entrypoint.ends_with(".pyz")) return refuse();
  std::string_view rest = entrypoint;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return refuse();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Status prepare_executor_socket_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail("refusing to replace non-socket actor executor path " + path.string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(Error::io("remove " + path.string(), errno));
  } else if (errno != ENOENT) {
    return fail(Error::io("inspect " + path.string(), errno));
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(Error::from_error_code(ec).context("create actor executor directory " +
                                                     path.parent_path().string()));
  }
  return {};
}

Status write_ready_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(errno));
  static constexpr std::string_view text = "ready\n";
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int write_errno = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size()))
    return fail(Error::from_errno(written < 0 ? write_errno : EIO));
  return {};
}

}  // namespace ostrel::host::spare
