/*
 * Serves one viewer's file requests on a connection: folder listings, downloads from this computer
 * and uploads to it. handle decodes each message and dispatches it by type. Listings and downloads
 * first take a place in a per-kind count, then run on their own TaskQueue worker (listing_ or
 * sending_). Uploads live in uploads_ and are written on the thread that calls handle, from
 * FilePut through FileData to FileEnd or FileCancel. File system work that needs an identity goes
 * through as_user, and cancelled ids are kept under mutex_ because the sending worker reads them.
 */
#include "files/file_service.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/platform.h"
#include "files/fs_helpers.h"
#include "files/file_io.h"
#include "files/queue_wait.h"

namespace remote {

namespace {

using file_io::get_u32_at;
using file_io::put_u32_at;
using file_io::read_full;
using file_io::write_full;

// Error texts sent back to the viewer; kNobodySignedIn is also used when the act-as-user callback
// fails without giving its own text.
constexpr const char* kNotAllowed = "not allowed in this session";
constexpr const char* kNobodySignedIn = "nobody is signed in at that computer";
constexpr const char* kTooManyUploads = "too many uploads at once";
constexpr const char* kTooManyDownloads = "too many downloads at once";
constexpr const char* kTooManyListings = "too many listings at once";

// Takes one place of a per-viewer count when one is free.
bool take_place(std::atomic<int>& count, int limit) {
    // On a failed exchange, now is reloaded and checked against the limit again, so concurrent
    // callers never push the count past limit: with limit 2 and count 1, one caller moves it to 2
    // and the other then sees 2 and gets false.
    int now = count.load();
    while (now < limit)
        if (count.compare_exchange_weak(now, now + 1)) return true;
    return false;
}

// Gives the place back when the task ends (or is dropped unrun).
struct Place {
    std::atomic<int>* count;
    explicit Place(std::atomic<int>& c) : count(&c) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { count->fetch_sub(1); }
};

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// Paths with an embedded NUL byte are refused, because the C calls given c_str() would see only
// the part before it.
bool has_zero_byte(const std::string& text) {
    return text.find('\0') != std::string::npos;
}


// Reply layout: id, error text, path, entry count, then for each entry its name, a folder flag
// byte, size and mtime as u64.
bool send_list_reply(Connection& connection, uint32_t id, const std::string& error, const std::string& path,
                     const std::vector<FileEntry>& entries) {
    PayloadWriter w;
    w.put_u32(id).put_string(error).put_string(path).put_u32(static_cast<uint32_t>(entries.size()));
    for (const FileEntry& e : entries) {
        w.put_string(e.name).put_u8(e.is_dir ? 1 : 0).put_u64(e.size).put_u64(e.mtime);
    }
    // A listing too big for one payload is replaced by an empty reply with the same id and path
    // and an error text.
    if (w.bytes.size() > kMaxPayload) {
        // Never dropped silently: the viewer learns why it got nothing.
        PayloadWriter small;
        small.put_u32(id).put_string("listing too large to send").put_string(path).put_u32(0);
        return connection.send(MessageType::FileListReply, small.bytes);
    }
    return connection.send(MessageType::FileListReply, w.bytes);
}

}  // namespace

// ---------------------------------------------------------------- TaskQueue

TaskQueue::TaskQueue() : worker_(&TaskQueue::run, this) {}

// stop may already have run; a second call finds the worker joined and the queue empty.
TaskQueue::~TaskQueue() {
    stop();
}

// Tasks posted after stop are discarded at once, which releases any Place they hold; the worker is
// notified after the lock is dropped.
void TaskQueue::post(std::function<void()> task) {
    {
        MutexLock lock(mutex_);
        if (stop_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

// Sets the flag, wakes the worker and waits for any running task to finish; queued tasks never
// run: they are swapped out and destroyed outside the lock.
void TaskQueue::stop() {
    {
        MutexLock lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::deque<std::function<void()>> dropped;
    {
        MutexLock lock(mutex_);
        dropped.swap(tasks_);
    }
}

void TaskQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            MutexLock lock(mutex_);
            // Stop wins even when tasks are waiting, so nothing queued runs once stop_ is set.
            wake_.wait(lock.unique_lock(), [this]() REQUIRES(mutex_) { return stop_ || !tasks_.empty(); });
            if (stop_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Run and destroyed without the lock.
        try {
            // The task is destroyed at the end of each iteration, outside the lock, so its
            // captures are released without holding mutex_.
            task();
        } catch (...) {
            // A task that fails ends alone; the worker goes on.
        }
    }
}

// -------------------------------------------------------------- FileService

bool send_file_end(Connection& connection, uint32_t id, const std::string& error) {
    // FileEnd closes a download; an empty error means success.
    PayloadWriter w;
    w.put_u32(id).put_string(error);
    return connection.send(MessageType::FileEnd, w.bytes);
}

// A failed upload's FileDone carries an empty name where a successful one carries the chosen path.
bool send_file_done_error(Connection& connection, uint32_t id, const std::string& error) {
    PayloadWriter w;
    w.put_u32(id).put_string(error).put_string("");
    return connection.send(MessageType::FileDone, w.bytes);
}

// work runs only while scope holds the console user's identity; if nobody is signed in it does not
// run at all and error is set.
bool act_as_console_user(const std::function<void()>& work, std::string& error) {
    ConsoleUserScope scope;
    if (!scope.ok) {
        error = kNobodySignedIn;
        return false;
    }
    work();
    return true;
}

FileService::FileService(Connection& connection, ActAsUser act_as_user)
    : connection_(connection), act_as_user_(std::move(act_as_user)) {}

// stopping_ is set first so waits inside worker tasks give up, then partial uploads are deleted,
// then both queues are stopped and their workers joined.
FileService::~FileService() {
    stopping_.store(true);
    for (auto& [id, upload] : uploads_) discard_partial_file(upload);
    uploads_.clear();
    sending_.stop();
    listing_.stop();
}

bool FileService::connection_ended() const {
    return connection_.closing.load() || connection_.closed.load();
}

// Blocks until the connection's send queue has room or the service is stopping; true only if
// sending may still go on.
bool FileService::wait_for_room() {
    wait_for_queue_room(connection_, kQueueLimit, [this] { return stopping_.load(); });
    return !connection_ended() && !stopping_.load();
}

// Without a callback, work runs under the process's own identity.
bool FileService::as_user(const std::function<void()>& work, std::string& error) {
    if (!act_as_user_) {
        work();
        return true;
    }
    std::string text;
    if (act_as_user_(work, text)) return true;
    error = text.empty() ? kNobodySignedIn : text;
    return false;
}

// Locked because on_cancel inserts ids while the sending worker reads them.
bool FileService::is_cancelled(uint32_t id) {
    MutexLock lock(mutex_);
    return cancelled_.count(id) != 0;
}

// A malformed payload clears the reader's ok and each handler returns; FileData gets the raw
// message because its payload is a 4-byte id followed by raw bytes.
void FileService::handle(const Message& message, bool allowed) {
    try {
        PayloadReader reader(message.payload);
        switch (static_cast<MessageType>(message.type)) {
            case MessageType::FileList: on_list(reader, allowed); break;
            case MessageType::FileGet: on_get(reader, allowed); break;
            case MessageType::FilePut: on_put(reader, allowed); break;
            case MessageType::FileData: on_data(message); break;
            case MessageType::FileEnd: on_end(reader); break;
            case MessageType::FileCancel: on_cancel(reader); break;
            default: break;
        }
    } catch (const std::exception&) {
        // Out of memory while queueing: the request is dropped, the session goes on.
    }
}

// Refusals reply at once on this thread; only an allowed listing with a free place is queued.
void FileService::on_list(PayloadReader& reader, bool allowed) {
    const uint32_t id = reader.get_u32();
    std::string path = reader.get_string();
    if (!reader.ok) return;
    if (!allowed) {
        send_list_reply(connection_, id, kNotAllowed, path, {});
        return;
    }
    if (!take_place(listings_, kMaxListings)) {
        send_list_reply(connection_, id, kTooManyListings, path, {});
        return;
    }
    auto place = std::make_shared<Place>(listings_);
    // The place copy keeps the listing counted until the lambda is destroyed.
    listing_.post([this, id, path = std::move(path), place] { list(id, path); });
}

void FileService::list(uint32_t id, const std::string& path) {
    std::string error;
    std::string resolved;
    std::vector<FileEntry> entries;
    bool listed = false;
    if (has_zero_byte(path)) {
        error = "bad path";
    } else {
        // as_user may fill error itself, for example when nobody is signed in; listed then stays
        // false.
        as_user([&] { listed = list_folder(path, resolved, entries, error); }, error);
    }
    // No reply at all if the connection ended or the service is stopping.
    if (!wait_for_room()) return;
    if (listed) {
        send_list_reply(connection_, id, "", resolved, entries);
    } else {
        // A failure reply echoes the requested path, while success sends the resolved one.
        send_list_reply(connection_, id, error.empty() ? "cannot open" : error, path, {});
    }
}

void FileService::on_get(PayloadReader& reader, bool allowed) {
    const uint32_t id = reader.get_u32();
    std::string path = reader.get_string();
    if (!reader.ok) return;
    if (!allowed) {
        send_file_end(connection_, id, kNotAllowed);
        return;
    }
    if (!take_place(downloads_, kMaxDownloads)) {
        send_file_end(connection_, id, kTooManyDownloads);
        return;
    }
    auto place = std::make_shared<Place>(downloads_);
    sending_.post([this, id, path = std::move(path), place] { send_file(id, path); });
}

// Runs on the sending worker: opens the file as the user, announces its size with FileBegin, sends
// FileData pieces of at most kPieceBytes, each led by the 4-byte id, and ends with FileEnd. A
// cancel that arrived before the task ran stops it before anything is opened.
void FileService::send_file(uint32_t id, const std::string& path) {
    if (is_cancelled(id)) return;

    // Opening is done as the signed-in user; reading the open file needs no
    // identity of its own.
    int fd = -1;
    uint64_t size = 0;
    std::string error;
    const bool ran = as_user(
        [&] {
            if (has_zero_byte(path)) {
                error = "cannot open " + path;
                return;
            }
            struct stat st {};
            // stat first so a folder is reported without opening it.
            if (::stat(path.c_str(), &st) != 0) {
                error = errno_text(errno);
                return;
            }
            if (S_ISDIR(st.st_mode)) {
                error = "is a folder";
                return;
            }
            // O_NONBLOCK: opening a FIFO without a writer or a device must
            // not hang; only regular files are read below.
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) {
                error = "cannot open " + path;
                return;
            }
            // The opened descriptor decides, since the path may name something else by the time
            // open runs.
            struct stat opened {};
            if (::fstat(fd, &opened) != 0) {
                error = errno_text(errno);
            } else if (S_ISDIR(opened.st_mode)) {
                error = "is a folder";
            } else if (!S_ISREG(opened.st_mode)) {
                error = "not a regular file";
            } else {
                size = opened.st_size > 0 ? static_cast<uint64_t>(opened.st_size) : 0;
                // Returning here leaves fd open for the code below; every other branch closes it.
                return;
            }
            ::close(fd);
            fd = -1;
        },
        error);
    // ran is false when as_user refused, so work never ran and fd is still -1.
    if (!ran || fd < 0) {
        if (wait_for_room()) send_file_end(connection_, id, error.empty() ? "cannot open " + path : error);
        return;
    }
    if (!wait_for_room()) {
        ::close(fd);
        return;
    }

    // A zero-byte file gets FileBegin and a successful FileEnd with no FileData between.
    PayloadWriter begin;
    begin.put_u32(id).put_u64(size);
    connection_.send(MessageType::FileBegin, begin.bytes);
    if (size == 0) {
        send_file_end(connection_, id, "");
        ::close(fd);
        return;
    }

    // The id is written once into bytes 0-3 and each piece is read in after it; a file two and a
    // half pieces long goes out as three FileData messages, the last half full.
    std::vector<uint8_t> buffer(4 + kPieceBytes);
    put_u32_at(buffer.data(), id);
    uint64_t left = size;
    while (left > 0) {
        // The wait also ends on a cancel; a cancel, stop or closed connection then ends the loop
        // without a FileEnd from here.
        wait_for_queue_room(connection_, kQueueLimit, [&] { return stopping_.load() || is_cancelled(id); });
        if (connection_ended() || stopping_.load() || is_cancelled(id)) break;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kPieceBytes, left));
        const std::size_t got = read_full(fd, buffer.data() + 4, want);
        // A short read means the file shrank or read failed; the error FileEnd is sent and left
        // stays above 0, so no success follows.
        if (got < want) {
            send_file_end(connection_, id, "read error (file changed while sending?)");
            break;
        }
        if (!connection_.send(static_cast<uint8_t>(MessageType::FileData), 0, buffer.data(), 4 + got)) break;
        left -= got;
    }
    // Success is reported only when every announced byte was sent.
    if (left == 0) send_file_end(connection_, id, "");
    ::close(fd);
}

bool FileService::open_put(uint32_t /*id*/, const std::string& target, uint64_t size, Upload& upload,
                           std::string& error) {
    // name is the last path component, after the last slash.
    const std::string path = expand_desktop_alias(target);
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path.empty() || path[0] != '/' || has_zero_byte(path) || !safe_entry_name(name)) {
        error = "bad target path";
        return false;
    }
    // For /a.txt the slash is at 0 and the parent is /; for /home/u/a.txt it is /home/u.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    const std::string part = path + kPartSuffix;
    // The folder is held from here on: the partial file is made in it and
    // later deleted from it, wherever its path leads by then.
    Fd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        error = "cannot write " + part;
        return false;
    }
    // The partial file is ours alone: created exclusively, never following a
    // link, under the first free name, and claimed. A file already there is
    // left as it is, unless it is a partial file that a writer of this
    // target left when it died.
    remove_stale_partial_files(path, kPartSuffix);
    const std::string part_name = name + kPartSuffix;
    // Tries the partial name, then numbered_path variants for n from 2 to kMaxNameNumber; only
    // EEXIST moves on to the next number, any other error ends the attempt.
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const std::string candidate_name = n == 1 ? part_name : numbered_path(part_name, n);
        const std::string candidate = path.substr(0, slash + 1) + candidate_name;
        Fd file(::openat(folder.get(), candidate_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
        if (file.get() >= 0) {
            // The stat of the created file is kept so a later discard deletes the name only while
            // it is still this file.
            if (::fstat(file.get(), &upload.created) != 0) {
                error = "cannot write " + candidate;
                ::unlinkat(folder.get(), candidate_name.c_str(), 0);
                return false;
            }
            claim_partial_file(file.get());
            upload.file = std::move(file);
            upload.folder = std::move(folder);
            upload.part_name = candidate_name;
            upload.part_path = candidate;
            upload.final_path = path;
            upload.size = size;
            upload.received = 0;
            return true;
        }
        if (errno != EEXIST) {
            error = "cannot write " + candidate;
            return false;
        }
    }
    // Every candidate name was taken.
    error = "cannot write " + part;
    return false;
}

void FileService::on_put(PayloadReader& reader, bool allowed) {
    const uint32_t id = reader.get_u32();
    const std::string target = reader.get_string();
    const uint64_t size = reader.get_u64();
    if (!reader.ok) return;
    if (!allowed) {
        send_file_done_error(connection_, id, kNotAllowed);
        return;
    }
    // The upload already under this id is discarded and the error is reported under that id.
    if (uploads_.count(id) != 0) {
        // Two uploads can never share an id: the data that follows could
        // belong to either, so neither is kept.
        abort_put(id, "transfer id already in use");
        return;
    }
    // Uploads are counted by the map's size, not through take_place.
    if (uploads_.size() >= static_cast<std::size_t>(kMaxUploads)) {
        send_file_done_error(connection_, id, kTooManyUploads);
        return;
    }
    Upload upload;
    std::string error;
    bool opened = false;
    // error is set either by as_user, when the work could not run, or by open_put.
    if (!as_user([&] { opened = open_put(id, target, size, upload, error); }, error) || !opened) {
        send_file_done_error(connection_, id, error);
        return;
    }
    uploads_.emplace(id, std::move(upload));
}

void FileService::on_data(const Message& message) {
    // Payloads too short for an id, and data for ids with no open upload (aborted, cancelled or
    // never opened), are dropped silently.
    if (message.payload.size() < 4) return;
    const uint32_t id = get_u32_at(message.payload.data());
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    Upload& upload = it->second;
    const std::size_t count = message.payload.size() - 4;
    // Comparing against the remaining bytes keeps received at or below size: with size 10 and 8
    // received, a 3-byte piece aborts the upload.
    if (count > upload.size - upload.received) {
        abort_put(id, "more data than announced");
        return;
    }
    if (!write_full(upload.file.get(), message.payload.data() + 4, count)) {
        abort_put(id, "cannot write (disk full?)");
        return;
    }
    upload.received += count;
}

void FileService::on_end(PayloadReader& reader) {
    const uint32_t id = reader.get_u32();
    const std::string error = reader.get_string();
    if (!reader.ok) return;
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    if (!error.empty()) {
        abort_put(id, error);
        return;
    }
    // A FileEnd before every announced byte arrived discards the partial file.
    if (it->second.received != it->second.size) {
        abort_put(id, "file arrived incomplete");
        return;
    }
    finish_put(id);
}

void FileService::finish_put(uint32_t id) {
    Upload& upload = uploads_.at(id);
    release_partial_file(upload.file.get());
    // close is checked because a write failure can first show when the file is closed.
    if (!upload.file.close()) {
        abort_put(id, "cannot write (disk full?)");
        return;
    }
    std::string chosen;
    std::string error;
    bool moved = false;
    // The complete partial file is moved to a free name near the target, and that chosen name is
    // sent back in FileDone.
    if (!as_user([&] { moved = move_to_free_name(upload.part_path, upload.final_path, chosen, error); }, error) ||
        !moved) {
        abort_put(id, error);
        return;
    }
    PayloadWriter w;
    w.put_u32(id).put_string("").put_string(chosen);
    connection_.send(MessageType::FileDone, w.bytes);
    uploads_.erase(id);
}

// The id is recorded for downloads, which send_file checks, and an upload with it is discarded
// without a FileDone, since the error is empty.
void FileService::on_cancel(PayloadReader& reader) {
    const uint32_t id = reader.get_u32();
    if (!reader.ok) return;
    {
        MutexLock lock(mutex_);
        cancelled_.insert(id);
    }
    if (uploads_.count(id) != 0) abort_put(id, "");
}

// Does nothing for an unknown id, so a repeated abort is harmless.
void FileService::abort_put(uint32_t id, const std::string& error) {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    discard_partial_file(it->second);
    uploads_.erase(it);
    if (!error.empty()) send_file_done_error(connection_, id, error);
}

void FileService::discard_partial_file(Upload& upload) {
    // The file is closed before its name is removed.
    upload.file.close();
    // The process's own identity suffices: the name is deleted only in the
    // folder the file was made in, and only while it is still that file.
    remove_partial_file(upload.folder.get(), upload.part_name, upload.created);
    upload.folder.close();
}

}  // namespace remote
