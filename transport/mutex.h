// A mutex the thread-safety analysis can follow, and its scoped lock.
//
//   Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   std::condition_variable changed_;
//
//   MutexLock lock(mutex_);
//   ++count_;
//   changed_.wait(lock.unique_lock());  // gives the mutex up while waiting
#pragma once

#include <mutex>

#include "transport/thread_annotations.h"

namespace remote {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // The mutex itself, for std::unique_lock and std::condition_variable.
    std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // For std::condition_variable's waits only, which give the mutex up and
    // take it back before they return; never unlock it through this.
    std::unique_lock<std::mutex>& unique_lock() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace remote
