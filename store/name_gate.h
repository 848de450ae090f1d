// Bounds how many threads change the names in one directory at once.
//
// The kernel lets one thread at a time create, rename or remove a name in
// a directory. The others spin while it holds the directory, and sleep
// only once it has been held a while. A directory takes about 25,000
// uploads a second (create, write, close, rename) however many threads
// push, so more threads buy nothing but spinning: fifteen threads spent
// 510 us of CPU per upload where one spent 40 us, at the same rate. With
// two let through at a time the directory stays as busy (one thread works
// in it while the next waits its turn there) and the rest sleep here.
#pragma once

#include <cerrno>
#include <cstddef>
#include <semaphore>
#include <utility>

namespace cribwell {

class NameGate {
 public:
  static constexpr std::ptrdiff_t kWidth = 2;

  NameGate() = default;
  NameGate(const NameGate&) = delete;
  NameGate& operator=(const NameGate&) = delete;

  // Runs step, a call that changes a name in the directory, once a place
  // is free, and gives what step gives. Free places are taken without a
  // call to the kernel. Nothing else may be waited for inside step.
  template <class Step>
  auto Pass(Step&& step) {
    places_.acquire();
    struct Leave {
      std::counting_semaphore<kWidth>& places;
      ~Leave() {
        int stepErrno = errno;  // waking a waiter must not change it
        places.release();
        errno = stepErrno;
      }
    } leave{places_};
    return std::forward<Step>(step)();
  }

 private:
  std::counting_semaphore<kWidth> places_{kWidth};
};

}  // namespace cribwell
