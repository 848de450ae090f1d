// Hands work from other threads to one event loop (an io_context) with one
// write to an eventfd that the loop watches, and no lock that the loop's
// own scheduling takes.
//
// Posting to an io_context from another thread wakes a sleeping loop while
// the poster still holds the loop's scheduler lock; the loop, woken on
// another core, then waits for that lock: two futex calls on top of the
// wake, for every hand-over. Here the loop waits only on its descriptors.
//
// Expect must be called on the loop's thread before the delivery it
// announces is made; the loop then keeps running (its run() does not
// return) until that delivery has run. Deliver may be called from any
// thread, once per Expect. The io_context must outlive every delivery.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace cribwell {

class LoopInbox : public boost::asio::execution_context::service {
 public:
  using Delivery = std::move_only_function<void()>;

  // The inbox of the loop that executor hands its work to, made on first
  // use. executor must be an io_context's (the process stops otherwise).
  static LoopInbox& Of(const boost::asio::any_io_executor& executor);

  // On the loop's thread: a delivery is on its way.
  void Expect();

  // From any thread: runs delivery on the loop, soon.
  void Deliver(Delivery delivery);

  static boost::asio::execution_context::id id;
  explicit LoopInbox(boost::asio::io_context& loop);

 private:
  void shutdown() override;
  void Watch();
  void OnSignal(boost::system::error_code ec);

  boost::asio::io_context& loop_;
  // An eventfd; closed if none could be made (out of descriptors): then
  // each delivery is posted to the loop instead.
  boost::asio::posix::stream_descriptor signal_;

  // Loop thread only.
  std::size_t expected_ = 0;   // deliveries announced and not yet run
  bool watching_ = false;      // a read of signal_ is outstanding
  std::uint64_t counts_[2];    // where that read puts the eventfd's count

  Mutex mu_;
  std::vector<Delivery> delivered_ GUARDED_BY(mu_);
  // signal_ written since delivered_ was last taken
  bool signalled_ GUARDED_BY(mu_) = false;
};

}  // namespace cribwell
