// awaitable_ops: two coroutines started at once, the caller waiting for
// the first to end (a || b) or for both (a && b).
//
//   using namespace core::awaitable_ops;
//   auto first = co_await (reader.read_line() || timer.async_wait(asio::use_awaitable));
//   if (first.index() == 1) ...                       // the time-out came first
//   auto [head, body] = co_await (read_head() && read_body());
//
// The results, the cancellation of the other operand and the exceptions are
// those of Asio's experimental operators of the same names:
// - a || b: once one operand ends without an exception the other is
//   cancelled (cancellation_type::all); the result is a variant of the two
//   results (std::monostate for void), the first to end without an exception
//   chosen; a variant on the left is flattened (variant<T..., U>). When both
//   throw, asio::multiple_exceptions holding the first to end is thrown.
// - a && b: once one operand throws the other is cancelled; the result is
//   the tuple of the results (void left out, a tuple on the left extended:
//   a && b && c gives tuple<A, B, C>; one non-void result alone, not in a
//   tuple). When both throw, asio::multiple_exceptions holding the left's.
// - A cancellation of the caller is passed on to both operands, once.
//
// Both run on the caller's executor (when it is not a strand, each on a
// strand of its own on it) and may use the caller's frame: the caller goes
// on only once both have ended, even when it is cancelled (the cancellation
// then also takes effect at its next operation, as it does after Asio's
// form). Unlike Asio's form:
// - nothing of the caller (its frame, its cancellation slot) is touched once
//   the operands are started: their state is held by each completion
//   handler until it returns, and the caller is resumed only through a
//   posted wake-up (core::Wakeup), never inline on the thread where the last
//   operand ended. Asio's form may run the caller on to its end there while
//   the starting thread still writes into the caller's cancellation slot.
// - a cancellation reaches an operand on the strand it runs on. Asio's form
//   emits it on the thread where the other operand ended, which on a
//   multi-threaded io_context may be while the cancelled operand itself
//   runs on another thread, changing its cancellation slot.
#pragma once

#include "core/wakeup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirvak::core {

namespace detail {

// The part of a pair's state that does not depend on the operands' types.
class PairWait : public std::enable_shared_from_this<PairWait> {
 public:
  // When the other operand is cancelled: once one ends without an
  // exception (||), or once one throws (&&).
  enum class Cancels { on_success, on_error };

  // `caller`: the caller's executor. Each operand runs on it when it is a
  // strand, else on a strand of its own on it, so that a cancellation is
  // emitted where its operand runs, never beside it on another thread.
  PairWait(Cancels rule, const boost::asio::any_io_executor& caller);
  PairWait(const PairWait&) = delete;
  PairWait& operator=(const PairWait&) = delete;

  // Where operand `i` runs, and the slot it is started with.
  const boost::asio::any_io_executor& executor(std::size_t i) const { return executors_[i]; }
  boost::asio::cancellation_slot slot(std::size_t i) { return signals_[i].slot(); }

  // The end of operand `i` (any thread), after its result is written.
  void finish(std::size_t i, std::exception_ptr error);

  // With both operands started: marks them started, then waits until both
  // have ended, passing a cancellation of the caller on to them.
  static boost::asio::awaitable<void> wait(std::shared_ptr<PairWait> pair);

  // Once both have ended.
  std::size_t first_ended() const { return order_[0]; }
  const std::exception_ptr& error(std::size_t i) const { return errors_[i]; }

 private:
  void started();
  void cancel(boost::asio::cancellation_type_t type);
  // Emits on operand `i`'s signal on its executor, the pair held meanwhile.
  void emit(std::size_t i, boost::asio::cancellation_type_t type);

  const Cancels rule_;
  const std::array<boost::asio::any_io_executor, 2> executors_;
  std::mutex mutex_;
  // Under mutex_.
  std::size_t ended_ = 0;
  std::array<std::size_t, 2> order_{};
  std::array<std::exception_ptr, 2> errors_;
  bool started_ = false;
  bool cancelling_ = false;           // a cancellation was asked for (at most one goes out)
  std::optional<std::size_t> asked_;  // by the end of this operand, before both were started
  // Each emitted once at most, and only once both operands are started.
  std::array<boost::asio::cancellation_signal, 2> signals_;
  Wakeup done_;
};

template <class T>
struct Held {
  using type = T;
};
template <>
struct Held<void> {
  using type = std::monostate;
};

template <class A, class B>
struct Pair final : PairWait {
  using PairWait::PairWait;
  // Each written by its operand's completion handler alone.
  std::tuple<std::optional<typename Held<A>::type>, std::optional<typename Held<B>::type>> values;
};

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

template <std::size_t I, class T, class P>
void start(boost::asio::awaitable<T> op, const std::shared_ptr<P>& pair) {
  namespace asio = boost::asio;
  const auto& ex = pair->executor(I);
  auto slot = pair->slot(I);
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(slot, [pair](std::exception_ptr e) {
                     if (!e) std::get<I>(pair->values).emplace();
                     pair->finish(I, std::move(e));
                   }));
  } else if constexpr (std::is_default_constructible_v<T>) {
    asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(slot, [pair](std::exception_ptr e, T value) {
                     if (!e) std::get<I>(pair->values).emplace(std::move(value));
                     pair->finish(I, std::move(e));
                   }));
  } else {
    // A task's handler is given a default value when it throws.
    asio::co_spawn(ex, as_optional(std::move(op)),
                   asio::bind_cancellation_slot(slot, [pair](std::exception_ptr e, std::optional<T> value) {
                     if (!e) std::get<I>(pair->values).emplace(std::move(*value));
                     pair->finish(I, std::move(e));
                   }));
  }
}

// Both operands started on the caller's executor, both ended.
template <class A, class B>
boost::asio::awaitable<std::shared_ptr<Pair<A, B>>> run_pair(boost::asio::awaitable<A> a,
                                                             boost::asio::awaitable<B> b,
                                                             PairWait::Cancels rule) {
  namespace asio = boost::asio;
  // A cancellation arriving from here on does not end the wait early (the
  // operands use the caller's frame); it is passed on to them instead.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto pair = std::make_shared<Pair<A, B>>(rule, co_await asio::this_coro::executor);
  start<0>(std::move(a), pair);
  start<1>(std::move(b), pair);
  co_await PairWait::wait(pair);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return pair;
}

template <class To, std::size_t I = 0, class From>
To widen(From& from) {
  if constexpr (I < std::variant_size_v<From>) {
    if (from.index() == I) return To(std::in_place_index<I>, std::move(std::get<I>(from)));
    return widen<To, I + 1>(from);
  } else {
    throw std::logic_error("empty variant");
  }
}

template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};

template <class A, class B>
struct Both {
  using type = std::tuple<A, B>;
};
template <class A>
struct Both<A, void> {
  using type = A;
};
template <class B>
struct Both<void, B> {
  using type = B;
};
template <>
struct Both<void, void> {
  using type = void;
};
template <class... T, class B>
struct Both<std::tuple<T...>, B> {
  using type = std::tuple<T..., B>;
};
template <class... T>
struct Both<std::tuple<T...>, void> {
  using type = std::tuple<T...>;
};

}  // namespace detail

namespace awaitable_ops {

// The first of the two to end without an exception; the other cancelled
// and awaited.
template <class A, class B>
boost::asio::awaitable<std::variant<typename detail::Held<A>::type, typename detail::Held<B>::type>> operator||(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using Result = std::variant<typename detail::Held<A>::type, typename detail::Held<B>::type>;
  auto pair = co_await detail::run_pair(std::move(a), std::move(b), detail::PairWait::Cancels::on_success);
  const std::size_t first = pair->first_ended();
  for (const std::size_t i : {first, 1 - first}) {
    if (pair->error(i)) continue;
    if (i == 0) co_return Result(std::in_place_index<0>, std::move(*std::get<0>(pair->values)));
    co_return Result(std::in_place_index<1>, std::move(*std::get<1>(pair->values)));
  }
  throw boost::asio::multiple_exceptions(pair->error(first));
}

// A variant on the left (a || b || c): its alternatives, then the right's.
template <class... T, class B>
boost::asio::awaitable<std::variant<T..., typename detail::Held<B>::type>> operator||(
    boost::asio::awaitable<std::variant<T...>> a, boost::asio::awaitable<B> b) {
  using Result = std::variant<T..., typename detail::Held<B>::type>;
  auto pair = co_await detail::run_pair(std::move(a), std::move(b), detail::PairWait::Cancels::on_success);
  const std::size_t first = pair->first_ended();
  for (const std::size_t i : {first, 1 - first}) {
    if (pair->error(i)) continue;
    if (i == 0) co_return detail::widen<Result>(*std::get<0>(pair->values));
    co_return Result(std::in_place_index<sizeof...(T)>, std::move(*std::get<1>(pair->values)));
  }
  throw boost::asio::multiple_exceptions(pair->error(first));
}

// As a || b, but with both results that came: the first to end without an
// exception cancels the other, and an operand that had already ended when
// the cancellation reached it keeps its result. So a value that the losing
// operand took (a channel's receive, say) is never dropped. Empty for an
// operand that threw (its exception is not passed on unless both threw).
template <class A, class B>
boost::asio::awaitable<
    std::pair<std::optional<typename detail::Held<A>::type>, std::optional<typename detail::Held<B>::type>>>
first_keeping_both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  auto pair = co_await detail::run_pair(std::move(a), std::move(b), detail::PairWait::Cancels::on_success);
  if (pair->error(0) && pair->error(1)) throw boost::asio::multiple_exceptions(pair->error(pair->first_ended()));
  co_return std::pair(std::move(std::get<0>(pair->values)), std::move(std::get<1>(pair->values)));
}

// Both results; once one throws, the other is cancelled and awaited.
template <class A, class B>
boost::asio::awaitable<typename detail::Both<A, B>::type> operator&&(boost::asio::awaitable<A> a,
                                                                     boost::asio::awaitable<B> b) {
  auto pair = co_await detail::run_pair(std::move(a), std::move(b), detail::PairWait::Cancels::on_error);
  const auto& e0 = pair->error(0);
  const auto& e1 = pair->error(1);
  if (e0 && e1) throw boost::asio::multiple_exceptions(e0);
  if (e0) std::rethrow_exception(e0);
  if (e1) std::rethrow_exception(e1);
  auto& [v0, v1] = pair->values;
  if constexpr (std::is_void_v<A> && std::is_void_v<B>) {
    co_return;
  } else if constexpr (std::is_void_v<A>) {
    co_return std::move(*v1);
  } else if constexpr (std::is_void_v<B>) {
    co_return std::move(*v0);
  } else if constexpr (detail::is_tuple<A>::value) {
    co_return std::tuple_cat(std::move(*v0), std::tuple<B>(std::move(*v1)));
  } else {
    co_return std::tuple<A, B>(std::move(*v0), std::move(*v1));
  }
}

}  // namespace awaitable_ops

}  // namespace mirvak::core
