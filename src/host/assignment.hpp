// The spare's assignment endpoint: POST "/assign" with the spare token takes
// the assigned host's environment, hands it to the spare once, and answers
// with the ready host's report (or 401, 409, 503 without a body).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "async/oneshot.hpp"
#include "host/metadata.hpp"
#include "http/router.hpp"

namespace ostrel::host::assignment {

// One accepted assignment: the environment as posted, and where the spare
// sends its host's report once that host is ready.
struct SpareAssignment {
  std::map<std::string, std::string> environment;
  async::OneshotSender<process::HostReadyReport> reply;
};

// Shared, because the one-shot channel copies what it wakes its waiters with.
using AssignmentBox = std::shared_ptr<SpareAssignment>;
using AssignmentSender = async::OneshotSender<AssignmentBox>;

// The router with the single POST "/assign"; consumes the token text and
// the slot's sender.
ostrel::http::Router router(std::string spare_token, AssignmentSender assignment);

}  // namespace ostrel::host::assignment
