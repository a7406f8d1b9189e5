#include "host/readiness.hpp"

#include <utility>

#include "core/log.hpp"

namespace ostrel::host::process {

namespace asio = boost::asio;

namespace {

// The names in debug form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

asio::awaitable<Status> mark_ready(const ReadinessSender& connection, std::shared_ptr<HostSockets> sockets) {
  auto [reply, answer] = async::oneshot<Result<std::vector<std::string>>>();
  auto request =
      std::make_shared<ReadinessRequest>(ReadinessRequest{sockets, sockets, sockets, std::move(reply)});
  if (!connection || !co_await connection.send(std::move(request)))
    co_return fail(Error("channel closed").context("actor executor stopped"));
  std::optional<Result<std::vector<std::string>>> answered = co_await answer.recv();
  if (!answered) co_return fail("actor executor disconnected before readiness");
  if (!*answered) co_return std::unexpected(std::move(answered->error()));
  log::info("ostrel::actor::executor_connection", "customer JavaScript process attached to actor executor",
            {{"actor_names", debug_list(**answered)}});
  co_return Status{};
}

asio::awaitable<Status> activate_host(std::optional<actor::ActorKey> assigned_actor,
                                      const ReadinessSender& connection, const FirstActivation& host,
                                      std::shared_ptr<HostSockets> sockets) {
  CO_TRY_VOID(co_await mark_ready(connection, std::move(sockets)));
  if (!assigned_actor) co_return Status{};
  co_return co_await host.activate(std::move(*assigned_actor));
}

}  // namespace ostrel::host::process
