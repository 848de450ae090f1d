// Which threads of this process sleep, and where, as the kernel shows it:
// for a test that must act only once a thread waits for the event it
// brings about (a connection, a byte), so that the event wakes the thread
// rather than finding it still on its way to the wait.
#pragma once

namespace cribwell::testing {

// Whether a thread of this process sleeps in epoll_wait on epollFd. The
// kernel shows a thread in /proc/self/task/<tid>/syscall only once it is
// off its CPU inside the call, by then queued to be woken by the set.
bool SomeThreadSleepsInEpollWait(int epollFd);

}  // namespace cribwell::testing
