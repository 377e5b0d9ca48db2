// Starting tasks on an executor without losing their failures.
//
//   net::spawn(rt.executor(), serve(conn), "smtp session");
//
// A task is an awaitable<void> or an awaitable<std::expected<T, E>>. When it
// ends with an exception, or with an error value, the failure is logged with
// the task's name; nothing is returned to the spawner. A task still
// suspended when its runtime is stopped is destroyed without a report.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::net {

namespace detail {

// Logs that `what` failed with `reason`. Never throws.
void report_failure(std::string_view what, std::string_view reason) noexcept;

// The display text of an error value: its message(), its to_string(), or
// the value itself when it is text.
template <class E>
std::string describe_error(const E& e) {
  if constexpr (requires { std::string(e.message()); }) {
    return std::string(e.message());
  } else if constexpr (requires { std::string(to_string(e)); }) {
    return std::string(to_string(e));
  } else if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else {
    return "an error value without a text form";
  }
}

template <class T, class E>
boost::asio::awaitable<void> report_error_value(boost::asio::awaitable<std::expected<T, E>> task,
                                                std::string name) {
  auto result = co_await std::move(task);
  if (!result) report_failure(name, describe_error(result.error()));
}

}  // namespace detail

// Starts `task` on `executor`; an exception it ends with is logged under `name`.
void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
           std::string name);

// Starts `task` on `executor`; an exception or an error value it ends with is
// logged under `name`. A successful value is dropped.
template <class T, class E>
void spawn(const boost::asio::any_io_executor& executor,
           boost::asio::awaitable<std::expected<T, E>> task, std::string name) {
  std::string report_name = name;
  spawn(executor, detail::report_error_value(std::move(task), std::move(report_name)),
        std::move(name));
}

}  // namespace mirvak::net
