// The seam through which hosts verify actor tokens. `ActorJwtVerifier`
// (auth/verifier.hpp) is the implementation; hosts hold it as a shared
// handle, and tests that watch what reaches the verifier put their own here.
#pragma once

#include <string_view>

#include "auth/records.hpp"
#include "core/error.hpp"

namespace ostrel::auth {

class ActorTicketVerifier {
 public:
  virtual ~ActorTicketVerifier() = default;
  // Checks the text of an Authorization header value (possibly empty): the
  // Bearer scheme, then the token. The error names the first violation.
  virtual Result<ActorAuthorization> authenticate_authorization(std::string_view authorization) const = 0;
};

}  // namespace ostrel::auth
