// The service watch's question, "is the service installed, does it run?",
// answered on a thread of its own: the answer may need systemctl, and the
// main loop never waits on a child process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "service/service_backend.h"

namespace remote::ui {

class ServiceProbe {
public:
    using Query = std::function<ServiceState()>;
    // query is asked on the probe's thread; wake is called there after each
    // answer (it turns the main loop).
    ServiceProbe(Query query, std::function<void()> wake);
    // Waits for a question being answered, then ends the thread.
    ~ServiceProbe();
    ServiceProbe(const ServiceProbe&) = delete;
    ServiceProbe& operator=(const ServiceProbe&) = delete;

    // An answer and the number of the question it answers.
    struct Answer {
        ServiceState state;
        uint64_t question;
    };
    // Asks once more: a question asked before and not begun is not asked
    // twice; one being answered is followed by a new one. Returns the number
    // of the question whose answer is the first that follows this call.
    uint64_t ask();
    // The newest answer not taken yet.
    std::optional<Answer> take();
    // True while a question waits for its answer.
    bool asking();

private:
    void run();

    const Query query_;
    const std::function<void()> wake_;
    std::mutex mutex_;  // guards asked_, questions_, answering_, stopping_ and answer_
    std::condition_variable changed_;
    bool asked_ = false;
    uint64_t questions_ = 0;  // questions asked so far; the last one's number
    bool answering_ = false;
    bool stopping_ = false;
    std::optional<Answer> answer_;
    std::thread thread_;  // started by the first question
};

}  // namespace remote::ui
