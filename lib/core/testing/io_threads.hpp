// IoThreads: an io_context run by N threads for the length of a test, for
// tests of code whose completions land on other threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace mirvak::core::testing {

struct IoThreads {
  explicit IoThreads(int n) : guard(boost::asio::make_work_guard(context)) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { context.run(); });
  }
  ~IoThreads() {
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

}  // namespace mirvak::core::testing
