/*
 * Maps the grant and the capability to and from JSON through one member table for each type, so
 * reading and writing share the same names. Both tables are function-local statics, built on the
 * first call and reused afterwards.
 */
#include "auth/records.hpp"

#include "json/record.hpp"

namespace ostrel::auth {

namespace {

// Without ignore_unknown, an extra member inside a grant fails the read, while an extra member
// beside "grant" in the capability is skipped.
const json::Record<InvocationGrant>& invocation_grant_record() {
  static const auto record = json::Record<InvocationGrant>("InvocationGrant")
                                 .field("subject", &InvocationGrant::subject)
                                 .field("grantId", &InvocationGrant::grant_id)
                                 .field("expiresAt", &InvocationGrant::expires_at)
                                 .field("methods", &InvocationGrant::methods)
                                 .no_positional();
  return record;
}

const json::Record<ActorInvocationCapability>& invocation_capability_record() {
  // omit_if acts on the field named just before it, so a new field belongs ahead of "grant" or
  // after omit_if, not between the two.
  static const auto record =
      json::Record<ActorInvocationCapability>("ActorInvocationCapability")
          .field("route", &ActorInvocationCapability::route)
          .field("actor", &ActorInvocationCapability::actor)
          .field("hostId", &ActorInvocationCapability::host_id)
          .field("ownerEpoch", &ActorInvocationCapability::owner_epoch)
          .field("grant", &ActorInvocationCapability::grant)
          .omit_if([](const ActorInvocationCapability& c) { return !c.grant.has_value(); })
          .ignore_unknown()
          .no_positional();
  return record;
}

}  // namespace

bool read_json(json::Decoder& d, InvocationGrant& out) { return invocation_grant_record().read(d, out); }
void write_json(json::Writer& w, const InvocationGrant& grant) { invocation_grant_record().write(w, grant); }

bool read_json(json::Decoder& d, ActorInvocationCapability& out) {
  return invocation_capability_record().read(d, out);
}
void write_json(json::Writer& w, const ActorInvocationCapability& capability) {
  invocation_capability_record().write(w, capability);
}

}  // namespace ostrel::auth
