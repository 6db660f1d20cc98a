/*
 * Answers service queries on a worker thread started by the first ask(). ask() raises asked_ and
 * numbers the question under mutex_, then wakes run(). run() clears the flag, calls query_ with
 * the lock released, and stores the answer with the question's number for take(). The destructor
 * sets stopping_ and joins.
 */
#include "ui/service_probe.h"

#include <system_error>
#include <utility>

namespace remote::ui {

ServiceProbe::ServiceProbe(Query query, std::function<void()> wake) : query_(std::move(query)), wake_(std::move(wake)) {}

ServiceProbe::~ServiceProbe() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

uint64_t ServiceProbe::ask() {
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A question asked but not yet begun absorbs this call, so it returns that question's
        // number.
        if (asked_) return questions_;
        if (!thread_.joinable()) {
            // If the thread cannot start, asked_ stays unset and the returned number is one past
            // the last question.
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                // No thread now: the next turn asks again.
                return questions_ + 1;
            }
        }
        asked_ = true;
        number = ++questions_;
    }
    changed_.notify_all();
    return number;
}

std::optional<ServiceProbe::Answer> ServiceProbe::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(answer_, std::nullopt);
}

bool ServiceProbe::asking() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_ || answering_;
}

void ServiceProbe::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return asked_ || stopping_; });
        if (stopping_) return;
        // asked_ is cleared before the query runs, so an ask() during the query queues one more
        // round. Meanwhile answering_ keeps asking() true.
        asked_ = false;
        answering_ = true;
        const uint64_t question = questions_;
        lock.unlock();
        const ServiceState state = query_();
        lock.lock();
        answering_ = false;
        answer_ = Answer{state, question};
        lock.unlock();
        // wake_ runs without the lock, so it may call ask() or take() without deadlocking.
        if (wake_) wake_();
        lock.lock();
    }
}

}  // namespace remote::ui
