/*
 * Builds errors and renders their chain. Operating-system failures pass through from_errno, which
 * sets text, kind and number together; io wraps its result in a context. Contexts are appended as
 * an error travels outward, so both readers walk the list backwards.
 */
#include "core/error.hpp"

#include <cstring>

namespace ostrel {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::invalid_input: return "invalid input";
    case ErrorKind::invalid_trace_query: return "invalid trace query";
    case ErrorKind::invalid_data: return "invalid data";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::already_exists: return "already exists";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::permission_denied: return "permission denied";
    case ErrorKind::unauthenticated: return "unauthenticated";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::host_not_ready: return "host not ready";
    case ErrorKind::region_conflict: return "region conflict";
    case ErrorKind::resource_exhausted: return "resource exhausted";
    case ErrorKind::io: return "io";
    case ErrorKind::internal: return "internal";
  }
  // Reached for a value outside the enumerators. With no default case above, compilers can warn
  // when a new kind lacks its text.
  return "other";
}

namespace {
// Codes not listed become io; the exact number stays available through os_error().
ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::not_found;
    case EEXIST: return ErrorKind::already_exists;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case ECANCELED: return ErrorKind::cancelled;
    case EINVAL: return ErrorKind::invalid_input;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH: return ErrorKind::unavailable;
    default: return ErrorKind::io;
  }
}
}  // namespace

Error::Error(std::string message, ErrorKind kind) : root_(std::move(message)), kind_(kind) {}

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text may point into buf, so it is copied into the message before buf goes out of scope.
  Error e(std::string(text) + " (os error " + std::to_string(err) + ")", kind_of_errno(err));
  e.os_error_ = err;
  return e;
}

Error Error::from_error_code(const std::error_code& ec) {
  // Values of these categories are read as errno numbers. Another category has its own numbering,
  // so its message is kept and os_error() stays empty.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return Error(ec.message(), ErrorKind::io);
}

Error Error::io(std::string context, int err) { return from_errno(err).context(std::move(context)); }

Error& Error::context(std::string message) & {
  contexts_.push_back(std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  contexts_.push_back(std::move(message));
  return std::move(*this);
}

std::vector<std::string> Error::contexts() const { return {contexts_.rbegin(), contexts_.rend()}; }

std::string describe_exception(std::exception_ptr error) {
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string Error::to_string() const {
  std::string out;
  // With the root "refused" and the contexts "dial" then "start" added, the text is "start: dial:
  // refused".
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += root_;
  return out;
}

}  // namespace ostrel
