/*
 * Keeps the state two concurrent operands share: where each runs, how it ended and whether a
 * cancellation has gone out. wait() marks the pair started and sleeps on done_, while finish()
 * records each operand's end and the second end wakes it. Signals are emitted with mutex_
 * released, as dispatch may run the handler inline.
 */
#include "core/awaitable_ops.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace mirvak::core::detail {

namespace asio = boost::asio;

namespace {

bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>() ||
         ex.target<asio::strand<asio::thread_pool::executor_type>>();
}

asio::any_io_executor serialised(const asio::any_io_executor& caller) {
  if (is_strand(caller)) return caller;
  // The constructor calls this twice, so a plain executor gives two separate strands and the
  // operands can run in parallel; a strand is shared by both.
  return asio::make_strand(caller);
}

}  // namespace

PairWait::PairWait(Cancels rule, const asio::any_io_executor& caller)
    : rule_(rule), executors_{serialised(caller), serialised(caller)} {}

void PairWait::emit(std::size_t i, asio::cancellation_type_t type) {
  asio::dispatch(executors_[i], [pair = shared_from_this(), i, type] { pair->signals_[i].emit(type); });
}

void PairWait::finish(std::size_t i, std::exception_ptr error) {
  const bool asks = rule_ == Cancels::on_success ? !error : static_cast<bool>(error);
  bool emit = false;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    order_[ended_++] = i;
    errors_[i] = std::move(error);
    if (asks && !cancelling_) {
      cancelling_ = true;
      // Before both are started the starting thread may still be putting
      // the other's handler into its slot: it emits once it is done.
      if (started_)
        emit = true;
      else
        asked_ = i;
    }
    // Read under the lock, so just one of two concurrent finish() calls sees 2 and notifies.
    last = ended_ == 2;
  }
  // The handler holds the pair through this call; nothing of it is touched
  // after.
  if (emit) this->emit(1 - i, asio::cancellation_type::all);
  if (last) done_.notify();
}

void PairWait::started() {
  std::optional<std::size_t> asked;
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    // Setting started_ and reading asked_ under one lock means an early request is emitted either
    // here or by finish(), never by both.
    asked = asked_;
  }
  if (asked) emit(1 - *asked, asio::cancellation_type::all);
}

void PairWait::cancel(asio::cancellation_type_t type) {
  if (type == asio::cancellation_type::none) return;
  {
    std::lock_guard lock(mutex_);
    // If operand 0 has already had operand 1 cancelled, a later cancellation of the caller is
    // dropped here.
    if (cancelling_) return;
    cancelling_ = true;
  }
  for (std::size_t i = 0; i < signals_.size(); ++i) emit(i, type);
}

asio::awaitable<void> PairWait::wait(std::shared_ptr<PairWait> pair) {
  pair->started();
  while (!co_await pair->done_.wait()) {
    const auto state = co_await asio::this_coro::cancellation_state;
    pair->cancel(state.cancelled());
  }
}

}  // namespace mirvak::core::detail
