// Runs the store's steps that change names in its directory (creating a
// temporary file, renaming, removing) on a few threads of its own, so that
// no event loop waits while the kernel holds the directory: a loop asleep
// there would stall every connection it serves, downloads included.
//
// A coroutine awaits Run(step); step runs on one of the threads, and the
// coroutine resumes on its own loop with what step gave. The hand-over
// costs a wake each way: of a sleeping thread here (a futex call) and of
// the loop (a write to its inbox, base/loop_inbox.h). The caller's executor
// must be an io_context's; it is kept busy meanwhile (its run() does not
// return), and it must outlive the step. Thread-safe.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/loop_inbox.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/name_gate.h"

namespace cribwell {

class DirectorySteps {
 public:
  // As many as the directory's gate lets in at once: more would only wait
  // there.
  static constexpr unsigned kThreads = NameGate::kWidth;

  DirectorySteps();

  // Runs the steps already queued, then stops the threads.
  ~DirectorySteps();

  DirectorySteps(const DirectorySteps&) = delete;
  DirectorySteps& operator=(const DirectorySteps&) = delete;

  // Runs step, which gives a value and throws nothing, on a thread of its
  // own and gives what step gave.
  template <class Step>
  boost::asio::awaitable<std::invoke_result_t<Step&>> Run(Step step);

  // Calls before on the step's thread ahead of every step, until set again
  // (empty: nothing). For tests that make a step slow.
  void SetBeforeStepForTesting(std::function<void()> before);

 private:
  using Job = std::move_only_function<void()>;

  void Submit(Job job);
  void Work();
  void BeforeStep();

  Mutex mu_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  unsigned sleeping_ GUARDED_BY(mu_) = 0;  // threads waiting on wakeups_
  bool stopping_ GUARDED_BY(mu_) = false;
  // A futex word: a thread goes to sleep on its value, and a change of it
  // (with a wake) sends it back to the queue.
  std::atomic<std::uint32_t> wakeups_{0};

  Mutex testingMu_;
  std::function<void()> beforeStep_ GUARDED_BY(testingMu_);

  std::vector<std::thread> threads_;  // last: they stop before the rest goes away
};

template <class Step>
boost::asio::awaitable<std::invoke_result_t<Step&>> DirectorySteps::Run(Step step) {
  namespace asio = boost::asio;
  using Outcome = std::invoke_result_t<Step&>;
  auto initiate = [this](auto handler, Step given) {
    // The guard keeps the caller's loop running until the result has been
    // handed to it; it goes with the result, on the loop.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    LoopInbox& inbox = LoopInbox::Of(work.get_executor());
    inbox.Expect();
    Submit([this, &inbox, step = std::move(given), handler = std::move(handler),
            work = std::move(work)]() mutable {
      BeforeStep();
      Outcome outcome = step();
      inbox.Deliver([handler = std::move(handler), outcome = std::move(outcome),
                     work = std::move(work)]() mutable { std::move(handler)(std::move(outcome)); });
    });
  };
  // Held in a named local before co_return: g++ 12 mishandles the
  // temporary of a co_await inside a co_return.
  Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      initiate, asio::use_awaitable, std::move(step));
  co_return outcome;
}

}  // namespace cribwell
