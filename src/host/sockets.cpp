/*
 * Relays an actor's connection lookups and socket effects to the control plane through the shared
 * operations object. Each public call passes the storage's authority check before an operation is
 * sent, so a host that has lost its authority stops with that error. Effects tied to an ownership
 * epoch go through deliver_effects, which confirms ownership and then joins the ordinary publish
 * path.
 */
#include "host/sockets.hpp"

#include <utility>
#include <variant>

namespace ostrel::host {

namespace asio = boost::asio;

asio::awaitable<Result<actor::SocketQueryResult>> HostSockets::query(actor::ActorKey actor,
                                                                     actor::SocketQuery query) {
  if (Status fenced = storage_->ensure_authority(); !fenced)
    co_return std::unexpected(std::move(fenced.error()));
  sockets::SocketOperation operation;
  if (query.count_only)
    operation.value = sockets::SocketOperation::Count{};
  else
    operation.value = sockets::SocketOperation::Connections{std::move(query.tag)};
  CO_TRY(auto reply, co_await operations_->execute(std::move(actor), std::move(operation)));
  // The reply alternative decides the result, not count_only: a count sent in answer to a
  // connections request is returned as a count.
  if (auto* connections = std::get_if<sockets::SocketOperationReply::Connections>(&reply.value))
    co_return actor::SocketQueryResult(std::move(connections->connections));
  if (auto* count = std::get_if<sockets::SocketOperationReply::Count>(&reply.value))
    co_return actor::SocketQueryResult(count->count);
  co_return fail("unexpected connection lookup reply");
}

asio::awaitable<Status> HostSockets::publish(actor::ActorKey actor,
                                             std::vector<actor::ActorSocketEffect> effects) {
  CO_TRY_VOID(storage_->ensure_authority());
  CO_TRY_VOID(actor::validate_socket_effects(effects));
  if (effects.empty()) co_return Status{};
  sockets::SocketOperation operation{sockets::SocketOperation::Publish{std::move(effects)}};
  CO_TRY(auto reply, co_await operations_->execute(std::move(actor), std::move(operation)));
  (void)reply;  // any reply counts as delivered
  co_return Status{};
}

asio::awaitable<Status> HostSockets::deliver_effects(std::vector<actor::ActorSocketEffect> effects,
                                                     actor::ActorKey actor, std::string host_id,
                                                     std::uint64_t owner_epoch) {
  CO_TRY_VOID(storage_->ensure_authority());
  // The actor is passed by copy because publish takes it by move afterwards. Publish also repeats
  // the authority check, which covers authority lost while this wait was suspended.
  CO_TRY_VOID(co_await storage_->verify_actor_ownership(actor, std::move(host_id), owner_epoch));
  co_return co_await publish(std::move(actor), std::move(effects));
}

}  // namespace ostrel::host
