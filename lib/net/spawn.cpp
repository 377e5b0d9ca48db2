/*
 * Hands a task to co_spawn with a completion handler that logs an exception the task ends with.
 * The handler gets its text from describe and passes it to report_failure, which the header's
 * wrapper for error values calls too.
 */
#include "net/spawn.hpp"

#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <system_error>

namespace mirvak::net {

namespace detail {

void report_failure(std::string_view what, std::string_view reason) noexcept {
  MIRVAK_ERROR("mirvak_net", "task failed", {"task", what}, {"error", reason});
}

}  // namespace detail

namespace {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "a non-standard exception";
  }
}

}  // namespace

void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
           std::string name) {
  // The handler owns the name because the task may outlive this call. A null exception pointer
  // means the task ended normally.
  boost::asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) detail::report_failure(name, describe(e));
  });
}

}  // namespace mirvak::net
