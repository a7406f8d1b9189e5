/*
 * Turns the abnormal ends of a task into Error values: an escaped exception, destruction before
 * finishing, or a second take of its result.
 */
#include "async/task.hpp"

#include <boost/system/system_error.hpp>

#include <string>

namespace ostrel::async::detail {

Error task_failure(std::exception_ptr error, bool abort_requested) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Both conditions matter: an operation_aborted that escapes without a requested abort is
    // reported as an internal failure, like other exceptions.
    if (abort_requested && e.code() == asio::error::operation_aborted) {
      return Error("task was aborted", ErrorKind::cancelled);
    }
    return Error(std::string("task failed: ") + e.what(), ErrorKind::internal);
  } catch (const std::exception& e) {
    return Error(std::string("task failed: ") + e.what(), ErrorKind::internal);
  } catch (...) {
    return Error("task failed: unknown exception", ErrorKind::internal);
  }
}

Error task_dropped() { return Error("task was dropped before it finished", ErrorKind::cancelled); }

Error task_result_taken() { return Error("task result already taken", ErrorKind::invalid_input); }

}  // namespace ostrel::async::detail
