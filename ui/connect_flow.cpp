/*
 * Runs one viewer connection attempt and periodic presence queries on background threads, and
 * hands their results to the main thread through guarded fields. ConnectWorker::start gives the
 * request and session to a thread that calls connect, queues stages through publish_stage and
 * stores the outcome with finish. take drains the stages and, once the attempt is done, joins the
 * thread, which frees start for the next attempt. PresencePoll::poll either starts a query thread
 * or, on a later call, joins it and merges its answer into presence_.
 */
#include "ui/connect_flow.h"

#include <string.h>

#include <utility>

#include "ui/translate.h"

namespace remote::ui {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Strips only spaces and tabs, so "  12 \t" gives "12" and an all-blank entry gives an empty
// string.
std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Accepts 1 to kMaxIdLength ASCII digits and rejects the empty string or any other character.
bool is_presence_id(const std::string& id) {
    if (id.empty() || id.size() > PresencePoll::kMaxIdLength)
        return false;
    for (char c : id)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

ConnectTarget parse_connect_target(const std::string& entry) {
    ConnectTarget target;
    target.text = trimmed(entry);
    target.id = parse_device_id(target.text);
    return target;
}

std::string connect_failure_message(const std::string& error) {
    std::string message = tr_message(error);
    // Only an ASCII lower-case first byte is raised; any other first byte, such as the start of a
    // multibyte character, is left as it is.
    if (!message.empty() && message[0] >= 'a' && message[0] <= 'z')
        message[0] = static_cast<char>(message[0] - 'a' + 'A');
    return message;
}

// ---------------------------------------------------------------------------
// Connect worker

ConnectWorker::ConnectWorker(Wake wake) : wake_(std::move(wake)) {}

ConnectWorker::~ConnectWorker() {
    // Cancelling first lets a running connect give up, so the join does not wait for the attempt
    // to run its course.
    cancel();
    if (thread_.joinable())
        thread_.join();
}

void wipe_password(std::string& text) {
    // Growing the text to its capacity brings bytes past the old size into range, so leftovers of
    // a longer earlier value are zeroed too.
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

bool ConnectWorker::start(Request request) {
    return start(std::move(request), std::make_unique<ViewerSession>());
}

bool ConnectWorker::start(Request request, std::unique_ptr<ViewerSession> session) {
    // A joinable thread means an attempt runs or its outcome was not taken; the rejected request's
    // password is still wiped.
    if (thread_.joinable() || !session) {
        wipe_password(request.password);
        return false;
    }
    {
        // The fields are reset before the thread exists, so cancel can reach the new session at
        // once and take sees no stale outcome.
        MutexLock lock(mutex_);
        in_flight_ = session.get();
        owned_.reset();
        stages_.clear();
        done_ = false;
        ok_ = false;
        error_.clear();
    }
    thread_ = std::thread([this, request = std::move(request), session = std::move(session)]() mutable {
        run(request, std::move(session));
    });
    return true;
}

void ConnectWorker::run(Request& request, std::unique_ptr<ViewerSession> session) {
    // The session may outlive this worker: it keeps a copy of the wake.
    session->on_update = wake_;
    session->on_stage = [this](ConnectStage stage, int value) { publish_stage(stage, value); };
    std::string error;
    const bool ok = session->connect(request.target, request.password, request.identity, request.server, error);
    // The password is wiped as soon as connect returns, whether it succeeded or failed.
    wipe_password(request.password);
    finish(ok, std::move(error), std::move(session));
}

void ConnectWorker::publish_stage(ConnectStage stage, int value) {
    {
        MutexLock lock(mutex_);
        stages_.push_back(StageReport{static_cast<int>(stage), value});
    }
    if (wake_)
        wake_();
}

void ConnectWorker::finish(bool ok, std::string error, std::unique_ptr<ViewerSession> session) {
    {
        MutexLock lock(mutex_);
        // From here on a cancel no longer reaches the session.
        in_flight_ = nullptr;
        owned_ = std::move(session);
        ok_ = ok;
        error_ = std::move(error);
        // done_ is set last under the same lock, so take never sees done_ before the outcome it
        // belongs to.
        done_ = true;
    }
    if (wake_)
        wake_();
}

void ConnectWorker::cancel() {
    MutexLock lock(mutex_);
    if (in_flight_ != nullptr)
        in_flight_->cancel = true;
}

ConnectProgress ConnectWorker::take() {
    ConnectProgress progress;
    std::unique_ptr<ViewerSession> failed;
    {
        MutexLock lock(mutex_);
        progress.stages.swap(stages_);
        if (!done_)
            return progress;
        done_ = false;
        progress.done = true;
        progress.ok = ok_;
        progress.error = std::move(error_);
        error_.clear();
        // A failed session moves into the local failed and is destroyed at return, after the join
        // and outside the lock.
        if (ok_)
            progress.session = std::move(owned_);
        else
            failed = std::move(owned_);
    }
    // By now the worker has left finish, so the join returns quickly and running() turns false,
    // which lets start accept a new attempt.
    if (thread_.joinable())
        thread_.join();
    return progress;
}

// ---------------------------------------------------------------------------
// Presence poll

PresencePoll::PresencePoll(Query query, Wake wake) : query_(std::move(query)), wake_(std::move(wake)) {}

PresencePoll::Query PresencePoll::server_query(std::shared_ptr<tls::Identity> identity) {
    return [identity = std::move(identity)](const ServerEndpoint& server, const std::vector<std::string>& ids,
                                            std::vector<bool>& online, std::string& error) {
        return query_presence(server, identity, ids, online, error);
    };
}

PresencePoll::~PresencePoll() {
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::string> PresencePoll::ids_to_ask(const std::vector<std::string>& book_ids) {
    std::vector<std::string> ids;
    for (const std::string& id : book_ids) {
        // The cap is checked before each ID, so at most kMaxIds valid IDs are kept, in book order;
        // invalid IDs do not count toward it.
        if (ids.size() == kMaxIds)
            break;
        if (is_presence_id(id))
            ids.push_back(id);
    }
    return ids;
}

bool PresencePoll::poll(int64_t now_us, bool viewing, const ServerEndpoint& server,
                        const std::vector<std::string>& book_ids) {
    if (thread_.joinable()) {
        if (!done_.load())
            return false;
        thread_.join();
        return apply_answer();
    }
    // When the query is not due, no query starts and the next poll time does not move.
    if (now_us < next_poll_us_ || viewing || server.address.empty())
        return false;
    next_poll_us_ = now_us + kPeriodUs;
    asked_ = ids_to_ask(book_ids);
    if (asked_.empty())
        return false;
    answer_.clear();
    answered_ = false;
    done_.exchange(false);
    // The thread reads asked_ and writes answered_ and answer_; the owner touches them again only
    // after it has seen done_ and joined.
    thread_ = std::thread([this, server] {
        std::vector<bool> online;
        std::string error;
        answered_ = query_(server, asked_, online, error);
        answer_ = std::move(online);
        done_.exchange(true);
        if (wake_)
            wake_();
    });
    return false;
}

bool PresencePoll::apply_answer() {
    // A failed query clears every mark and reports a change only when there were marks to clear.
    if (!answered_) {
        if (presence_.empty())
            return false;
        presence_.clear();
        return true;
    }
    bool changed = false;
    for (size_t i = 0; i < asked_.size() && i < answer_.size(); ++i) {
        // Example: presence holds {"123": false}, asked_ is {"123","456"} and answer_ is
        // {true,false}. Entry 123 flips and 456 is added, so the call returns true.
        auto [entry, added] = presence_.try_emplace(asked_[i], answer_[i]);
        if (!added && entry->second != answer_[i]) {
            entry->second = answer_[i];
            changed = true;
        }
        changed = changed || added;
    }
    return changed;
}

}  // namespace remote::ui
