// Runs the store's steps that change names in its directory (creating a
// temporary file, renaming, removing) on a few threads of its own, so that
// no event loop waits while the kernel holds the directory: a loop asleep
// there would stall every connection it serves, downloads included.
//
// A coroutine awaits Run(step); step runs on one of the threads, and the
// coroutine resumes on its own executor with what step gave. The caller's
// executor is kept busy meanwhile (its run() does not return), and must
// outlive the step. Thread-safe.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "store/name_gate.h"

namespace cribwell {

class DirectorySteps {
 public:
  // As many as the directory's gate lets in at once: more would only wait
  // there.
  static constexpr unsigned kThreads = NameGate::kWidth;

  DirectorySteps() : pool_(kThreads) {}

  // Runs the steps already queued, then stops the threads.
  ~DirectorySteps() { pool_.join(); }

  DirectorySteps(const DirectorySteps&) = delete;
  DirectorySteps& operator=(const DirectorySteps&) = delete;

  // Runs step, which gives a value and throws nothing, on a thread of its
  // own and gives what step gave.
  template <class Step>
  boost::asio::awaitable<std::invoke_result_t<Step&>> Run(Step step);

  // Calls before on the step's thread ahead of every step, until set again
  // (empty: nothing). For tests that make a step slow.
  void SetBeforeStepForTesting(std::function<void()> before) {
    std::lock_guard lock(testingMu_);
    beforeStep_ = std::move(before);
  }

 private:
  void BeforeStep() {
    std::function<void()> before;
    {
      std::lock_guard lock(testingMu_);
      before = beforeStep_;
    }
    if (before) before();
  }

  std::mutex testingMu_;  // guards beforeStep_
  std::function<void()> beforeStep_;
  boost::asio::thread_pool pool_;  // last: its threads stop before the rest goes away
};

template <class Step>
boost::asio::awaitable<std::invoke_result_t<Step&>> DirectorySteps::Run(Step step) {
  using Outcome = std::invoke_result_t<Step&>;
  auto initiate = [this](auto handler, Step given) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool_, [this, step = std::move(given), handler = std::move(handler),
                              work = std::move(work)]() mutable {
      BeforeStep();
      Outcome outcome = step();
      // The result goes back through the caller's own queue; the guard
      // lets go only once it is queued there.
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  };
  // Held in a named local before co_return: g++ 12 mishandles the
  // temporary of a co_await inside a co_return.
  Outcome outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                         void(Outcome)>(
      initiate, boost::asio::use_awaitable, std::move(step));
  co_return outcome;
}

}  // namespace cribwell
