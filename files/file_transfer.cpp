#include "files/file_transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_io.h"
#include "files/queue_wait.h"

namespace remote {

namespace {

using file_io::get_u32_at;
using file_io::put_u32_at;
using file_io::read_full;
using file_io::write_full;

namespace fs = std::filesystem;

// Worker waits look at the connection this often, so a transfer whose
// connection is gone ends even when no message wakes it.
constexpr auto kPollPeriod = std::chrono::milliseconds(50);

constexpr const char* kConnectionLost = "connection lost";


bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A path in a Windows host's grammar: a drive name or a leading '\'. A POSIX
// host's paths begin with '/'.
bool windows_grammar(const std::string& path) {
    return (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') || (!path.empty() && path[0] == '\\');
}

// A Windows drive root as it appears in the drive list ("C:\", "C:").
bool drive_root_name(const std::string& name) {
    return name.size() >= 2 && name.size() <= 3 && is_ascii_letter(name[0]) && name[1] == ':' &&
           (name.size() == 2 || name[2] == '\\');
}

// Whether a name that a host listed may be used locally as one entry of the
// folder it was listed in. Names of a Windows host never hold '\' or ':',
// and a drive root is no entry of a folder.
bool usable_remote_name(const std::string& folder, const std::string& name) {
    if (!safe_entry_name(name)) return false;
    if (drive_root_name(name)) return false;
    if (windows_grammar(folder) && name.find_first_of("\\:") != std::string::npos) return false;
    return true;
}

std::string join_local(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string local_parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates a file for writing only when nothing has its name: the name
// itself, else its first free numbered form. -1 when none could be made.
int create_exclusive(const std::string& path, std::string& made) {
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const std::string candidate = n == 1 ? path : numbered_path(path, n);
        if (candidate.empty()) return -1;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                              0666);
        if (fd >= 0) {
            made = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Creates a folder only when nothing has its name, else the first free
// numbered form; the name made, or "" when none could be made.
std::string make_fresh_folder(const std::string& path) {
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const std::string candidate = n == 1 ? path : numbered_path(path, n);
        if (candidate.empty()) return {};
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace

const char* transfer_state_word(TransferState state) {
    switch (state) {
        case TransferState::Queued: return "queued";
        case TransferState::Running: return "running";
        case TransferState::Done: return "done";
        case TransferState::Failed: return "failed";
        case TransferState::Cancelled: return "cancelled";
    }
    return "unknown";
}

std::string folder_file_job_name(const std::string& root, const std::string& local_path,
                                 const std::string& host_path) {
    if (root.empty() || local_path.size() <= root.size() + 1 || local_path.compare(0, root.size(), root) != 0 ||
        local_path[root.size()] != '/') {
        return host_path;
    }
    // root's own name begins after its last '/' (at its start when it has none).
    const std::size_t slash = root.rfind('/');
    return local_path.substr(slash == std::string::npos ? 0 : slash + 1);
}

FileTransfer::FileTransfer(Connection& connection) : connection_(&connection) {
    worker_ = std::thread(&FileTransfer::worker_loop, this);
}

FileTransfer::~FileTransfer() {
    int32_t running = 0;
    {
        MutexLock lock(mutex_);
        stop_.store(true);
        if (current_ != 0 && !done_.load()) running = current_;
    }
    wake_.notify_all();
    // The host stops sending and drops a partial upload of its own.
    if (running != 0) send_cancel(static_cast<uint32_t>(running));
    if (worker_.joinable()) worker_.join();
    if (partial_fd_ >= 0) {
        ::close(partial_fd_);
        ::unlink(partial_path_.c_str());
        partial_fd_ = -1;
    }
}

bool FileTransfer::connection_closed() const {
    return connection_->closing.load() || connection_->closed.load();
}

void FileTransfer::send_cancel(uint32_t id) {
    PayloadWriter w;
    w.put_u32(id);
    connection_->send(MessageType::FileCancel, w.bytes);
}

// ------------------------------------------------------------------ jobs

int32_t FileTransfer::add_job(int32_t direction, const std::string& name, uint64_t size) {
    TransferJob job;
    job.id = static_cast<int32_t>(next_id_++);
    job.direction = direction;
    job.name = name;
    job.size = size;
    jobs_.push_back(std::move(job));
    ++changes_;
    return jobs_.back().id;
}

TransferJob* FileTransfer::find_job(int32_t id) {
    for (TransferJob& job : jobs_) {
        if (job.id == id) return &job;
    }
    return nullptr;
}

void FileTransfer::finish_job(int32_t id, TransferState state, const std::string& error,
                              const std::string& final_path) {
    TransferJob* job = find_job(id);
    if (job == nullptr) return;
    if (job->state == TransferState::Cancelled && state != TransferState::Cancelled) return;
    job->state = state;
    job->error = error;
    job->final_path = final_path;
    ++changes_;
}

void FileTransfer::cancel(int32_t job_id) {
    bool tell_host = false;
    {
        MutexLock lock(mutex_);
        TransferJob* job = find_job(job_id);
        if (job == nullptr || finished(job->state)) return;
        job->state = TransferState::Cancelled;
        job->error.clear();
        ++changes_;
        if (job_id == current_ && !done_.load()) {
            done_.store(true);
            done_error_ = "cancelled";
            tell_host = true;
        }
    }
    if (tell_host) send_cancel(static_cast<uint32_t>(job_id));
    wake_.notify_all();
}

void FileTransfer::clear_finished() {
    MutexLock lock(mutex_);
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                               [](const TransferJob& job) { return finished(job.state); }),
                jobs_.end());
    ++changes_;
}

std::vector<TransferJob> FileTransfer::jobs(uint64_t& changes) const {
    MutexLock lock(mutex_);
    changes = changes_;
    return jobs_;
}

// -------------------------------------------------------------- listings

uint32_t FileTransfer::request_list(const std::string& host_path) {
    uint32_t id = 0;
    {
        MutexLock lock(mutex_);
        id = next_id_++;
        outstanding_.insert(id);
    }
    std::string failure;
    if (host_path.size() > kMaxStringBytes) {
        failure = "path too long";
    } else {
        PayloadWriter w;
        w.put_u32(id).put_string(host_path);
        if (!connection_->send(MessageType::FileList, w.bytes)) failure = kConnectionLost;
    }
    if (!failure.empty()) {
        // Answered at once, so that a caller polling take_listing is not left waiting.
        {
            MutexLock lock(mutex_);
            listings_[id] = RemoteListing{failure, host_path, {}};
        }
        wake_.notify_all();
    }
    return id;
}

bool FileTransfer::take_listing(uint32_t request_id, RemoteListing& out) {
    MutexLock lock(mutex_);
    auto it = listings_.find(request_id);
    if (it == listings_.end()) return false;
    out = std::move(it->second);
    listings_.erase(it);
    outstanding_.erase(request_id);
    return true;
}

bool FileTransfer::list_remote(const std::string& host_path, RemoteListing& out) {
    const uint32_t id = request_list(host_path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(list_timeout_ms.load());
    MutexLock lock(mutex_);
    for (;;) {
        auto it = listings_.find(id);
        if (it != listings_.end()) {
            out = std::move(it->second);
            listings_.erase(it);
            outstanding_.erase(id);
            return out.error.empty();
        }
        const auto now = std::chrono::steady_clock::now();
        if (stop_.load() || connection_closed() || now >= deadline) break;
        wake_.wait_for(lock.unique_lock(), std::min<std::chrono::steady_clock::duration>(kPollPeriod, deadline - now));
    }
    // A late reply is no longer wanted.
    outstanding_.erase(id);
    return false;
}

void FileTransfer::on_list_reply(PayloadReader& reader) {
    const uint32_t id = reader.get_u32();
    if (!reader.ok) return;
    RemoteListing listing;
    listing.error = reader.get_string();
    listing.path = reader.get_string();
    const uint32_t count = reader.get_u32();
    std::size_t kept_bytes = 0;
    for (uint32_t i = 0; i < count && reader.ok; ++i) {
        FileEntry entry;
        entry.name = reader.get_string();
        entry.is_dir = reader.get_u8() != 0;
        entry.size = reader.get_u64();
        entry.mtime = reader.get_u64();
        if (!reader.ok) break;
        // A host lists at most this many, and names of a sane length; more
        // is no listing of ours.
        if (listing.entries.size() >= kMaxListEntries) break;
        kept_bytes += entry.name.size() + kListingEntryCost;
        if (kept_bytes > kMaxListingBytes) break;
        listing.entries.push_back(std::move(entry));
    }
    if (!reader.ok && listing.error.empty()) listing.error = "bad listing";
    // Only replies that someone is waiting for are kept.
    if (outstanding_.count(id) == 0) return;
    listings_[id] = std::move(listing);
}

// ------------------------------------------------------------- queueing

int32_t FileTransfer::download(const std::string& host_path, bool is_folder, const std::string& local_folder) {
    // The last component of the host path, in the host's grammar: a POSIX
    // host separates with '/' only, a Windows host with '/' and '\'.
    const bool posix = !host_path.empty() && host_path[0] == '/';
    std::string trimmed = host_path;
    while (!trimmed.empty() && (trimmed.back() == '/' || (!posix && trimmed.back() == '\\'))) trimmed.pop_back();
    const std::size_t sep = trimmed.find_last_of(posix ? "/" : "/\\");
    std::string name = sep == std::string::npos ? trimmed : trimmed.substr(sep + 1);
    if (name.empty() || name.back() == ':') name = "drive";
    if (!safe_entry_name(name)) return 0;
    if (!posix && name.find(':') != std::string::npos) return 0;

    int32_t id = 0;
    {
        MutexLock lock(mutex_);
        id = add_job(TransferJob::kDownload, is_folder ? name + "/" : name, 0);
        Task task;
        task.kind = is_folder ? Task::kFolderDownload : Task::kFileDownload;
        task.job_id = id;
        task.remote_path = host_path;
        task.local_path = join_local(local_folder, name);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
    return id;
}

int FileTransfer::upload(const std::string& local_path, const std::string& host_folder) {
    struct Item {
        std::string name;
        std::string remote;
        std::string local;
        uint64_t size = 0;
    };
    std::vector<Item> items;

    std::string trimmed = local_path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    const std::string own_name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);

    std::error_code ec;
    if (fs::is_directory(trimmed, ec)) {
        std::size_t queued = 0;
        {
            MutexLock lock(mutex_);
            queued = tasks_.size();
        }
        // The walk runs without the engine's lock: replies and the owner's
        // calls go on meanwhile.
        const std::string remote_root = join_remote_path(host_folder, own_name);
        fs::recursive_directory_iterator it(trimmed, fs::directory_options::skip_permission_denied, ec);
        const fs::recursive_directory_iterator end;
        while (!ec && it != end) {
            std::error_code entry_ec;
            if (it->is_regular_file(entry_ec)) {
                Item item;
                item.local = it->path().string();
                item.remote = remote_root;
                item.name = own_name;
                const fs::path relative = it->path().lexically_relative(trimmed);
                for (const fs::path& part : relative) {
                    item.remote = join_remote_path(item.remote, part.string());
                    item.name += "/" + part.string();
                }
                std::error_code size_ec;
                const uintmax_t size = it->file_size(size_ec);
                item.size = size_ec ? 0 : static_cast<uint64_t>(size);
                items.push_back(std::move(item));
                if (queued + items.size() > kMaxQueuedTasks) break;
            }
            it.increment(ec);
        }
    } else {
        Item item;
        item.name = own_name;
        item.local = trimmed;
        item.remote = join_remote_path(host_folder, own_name);
        struct stat st {};
        if (::stat(trimmed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            item.size = static_cast<uint64_t>(st.st_size);
        }
        items.push_back(std::move(item));
    }

    {
        MutexLock lock(mutex_);
        for (Item& item : items) {
            Task task;
            task.kind = Task::kFileUpload;
            task.job_id = add_job(TransferJob::kUpload, item.name, item.size);
            task.remote_path = std::move(item.remote);
            task.local_path = std::move(item.local);
            tasks_.push_back(std::move(task));
        }
    }
    wake_.notify_all();
    return static_cast<int>(items.size());
}

// --------------------------------------------------------------- worker

void FileTransfer::worker_loop() {
    for (;;) {
        Task task;
        {
            MutexLock lock(mutex_);
            wake_.wait(lock.unique_lock(), [this]() REQUIRES(mutex_) { return stop_.load() || !tasks_.empty(); });
            if (stop_.load()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            TransferJob* job = find_job(task.job_id);
            if (job == nullptr || job->state == TransferState::Cancelled) continue;
            job->state = TransferState::Running;
            ++changes_;
        }
        try {
            run_task(task);
        } catch (const std::exception&) {
            MutexLock lock(mutex_);
            current_ = 0;
            if (partial_fd_ >= 0) {
                ::close(partial_fd_);
                ::unlink(partial_path_.c_str());
                partial_fd_ = -1;
            }
            finish_job(task.job_id, TransferState::Failed, "out of memory", "");
        }
    }
}

void FileTransfer::run_task(const Task& task) {
    if (connection_closed()) {
        MutexLock lock(mutex_);
        finish_job(task.job_id, TransferState::Failed, kConnectionLost, "");
        return;
    }
    if (task.remote_path.size() > kMaxStringBytes) {
        MutexLock lock(mutex_);
        finish_job(task.job_id, TransferState::Failed, "path too long", "");
        return;
    }
    switch (task.kind) {
        case Task::kFileDownload: run_download(task); break;
        case Task::kFileUpload: run_upload(task); break;
        case Task::kFolderDownload: run_folder_download(task); break;
        default: {
            MutexLock lock(mutex_);
            finish_job(task.job_id, TransferState::Failed, "unknown transfer", "");
        }
    }
}

void FileTransfer::run_download(const Task& task) {
    const std::string& target = task.local_path;
    std::error_code ec;
    fs::create_directories(local_parent(target), ec);  // a failure shows in the open below

    {
        MutexLock lock(mutex_);
        TransferJob* job = find_job(task.job_id);
        if (job == nullptr || job->state == TransferState::Cancelled) return;  // cancelled while starting
        // What a viewer that died while writing this target left behind
        // goes first; our own partial file carries the same mark, so the
        // next download of the target can tell it from someone else's file.
        remove_stale_partial_files(target, ".qevpart");
        std::string made;
        const int fd = create_exclusive(target + ".qevpart", made);
        if (fd < 0) {
            finish_job(task.job_id, TransferState::Failed, "cannot write " + target + ".qevpart", "");
            return;
        }
        claim_partial_file(fd);
        partial_fd_ = fd;
        partial_path_ = made;
        current_ = task.job_id;
        done_.store(false);
        begun_ = false;
        done_error_.clear();
        job->size = 0;
        job->transferred = 0;
    }
    PayloadWriter get;
    get.put_u32(static_cast<uint32_t>(task.job_id)).put_string(task.remote_path);
    const bool sent = connection_->send(MessageType::FileGet, get.bytes);

    MutexLock lock(mutex_);
    if (!sent && !done_.load()) {
        done_.store(true);
        done_error_ = kConnectionLost;
    }
    while (!done_.load() && !stop_.load() && !connection_closed()) wake_.wait_for(lock.unique_lock(), kPollPeriod);
    if (!done_.load()) done_error_ = kConnectionLost;
    std::string error = done_error_;
    current_ = 0;
    const int fd = partial_fd_;
    partial_fd_ = -1;
    const std::string partial = partial_path_;
    TransferJob* job = find_job(task.job_id);
    const bool complete = begun_ && job != nullptr && job->transferred == job->size;

    // The mark would go with the file to its final name.
    if (error.empty() && complete) release_partial_file(fd);
    if (::close(fd) != 0 && error.empty()) error = "file arrived incomplete";
    if (error.empty() && !complete) error = "file arrived incomplete";
    if (error.empty() && job != nullptr && job->state == TransferState::Cancelled) error = "cancelled";
    if (error.empty()) {
        // Taken under the lock, so that a cancel either comes first (and no
        // final file appears) or finds the job done.
        std::string final_path;
        if (move_to_free_name(partial, target, final_path, error)) {
            finish_job(task.job_id, TransferState::Done, "", final_path);
            return;
        }
    }
    ::unlink(partial.c_str());
    finish_job(task.job_id, TransferState::Failed, error, "");
}

void FileTransfer::run_upload(const Task& task) {
    const int fd = ::open(task.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        MutexLock lock(mutex_);
        finish_job(task.job_id, TransferState::Failed, "cannot read " + task.local_path, "");
        return;
    }
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    {
        MutexLock lock(mutex_);
        TransferJob* job = find_job(task.job_id);
        if (job == nullptr || job->state == TransferState::Cancelled) {  // cancelled while starting
            ::close(fd);
            return;
        }
        current_ = task.job_id;
        done_.store(false);
        done_error_.clear();
        done_path_.clear();
        job->size = size;
        job->transferred = 0;
        ++changes_;
    }
    const auto id = static_cast<uint32_t>(task.job_id);
    PayloadWriter put;
    put.put_u32(id).put_string(task.remote_path).put_u64(size);
    connection_->send(MessageType::FilePut, put.bytes);

    std::string local_error;
    if (size > 0) {
        std::vector<uint8_t> buffer(4 + kPieceBytes);
        put_u32_at(buffer.data(), id);
        uint64_t sent = 0;
        while (sent < size) {
            wait_for_queue_room(*connection_, kQueueLimit, [this] { return stop_.load() || done_.load(); });
            if (connection_closed() || stop_.load() || done_.load()) break;
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kPieceBytes, size - sent));
            const std::size_t got = read_full(fd, buffer.data() + 4, want);
            if (got < want) {
                local_error = "read error (file changed while sending?)";
                break;
            }
            if (!connection_->send(static_cast<uint8_t>(MessageType::FileData), 0, buffer.data(), 4 + got)) break;
            sent += got;
            MutexLock lock(mutex_);
            if (TransferJob* job = find_job(task.job_id)) {
                job->transferred = sent;
                ++changes_;
            }
        }
    }
    ::close(fd);
    if (!stop_.load() && !done_.load()) {
        PayloadWriter end;
        end.put_u32(id).put_string(local_error);
        connection_->send(MessageType::FileEnd, end.bytes);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_timeout_ms.load());
    MutexLock lock(mutex_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (done_.load() || stop_.load() || connection_closed() || now >= deadline) break;
        wake_.wait_for(lock.unique_lock(), std::min<std::chrono::steady_clock::duration>(kPollPeriod, deadline - now));
    }
    if (!done_.load()) {
        done_error_ = (connection_closed() || stop_.load()) ? kConnectionLost : "no answer from the remote device";
    }
    current_ = 0;
    const std::string error = local_error.empty() ? done_error_ : local_error;
    finish_job(task.job_id, error.empty() ? TransferState::Done : TransferState::Failed, error,
               error.empty() ? done_path_ : std::string());
}

// What a folder download has collected: the folders to visit (the
// downloaded one first) and the files to fetch, each with its host and local
// path, and what they cost.
struct FileTransfer::FolderWalk {
    struct Pair {
        std::string remote;
        std::string local;
    };
    std::vector<Pair> folders;
    std::vector<Pair> files;
    uint64_t total_bytes = 0;  // sizes of the files as listed
    std::size_t path_bytes = 0;  // of the host and local paths kept
    bool full = false;         // a bound was reached: nothing more is collected
    std::string root;          // the local folder made for the download
};

void FileTransfer::run_folder_download(const Task& task) {
    std::string job_name;
    {
        MutexLock lock(mutex_);
        if (TransferJob* job = find_job(task.job_id)) job_name = job->name;
    }
    FolderWalk walk;
    if (!walk_folder(task, walk)) return;

    MutexLock lock(mutex_);
    TransferJob* job = find_job(task.job_id);
    if (job == nullptr || job->state == TransferState::Cancelled || walk.root.empty()) return;
    if (stop_.load()) {
        finish_job(task.job_id, TransferState::Failed, kConnectionLost, "");
        return;
    }
    queue_folder_files(task, job_name, walk);
}

// Lists the folders breadth first (each listing awaited without holding the
// lock) and makes their local counterparts. False when the job has failed.
bool FileTransfer::walk_folder(const Task& task, FolderWalk& walk) {
    walk.folders.push_back({task.remote_path, task.local_path});
    walk.path_bytes = task.remote_path.size() + task.local_path.size();

    auto fail = [&](const std::string& error) {
        MutexLock lock(mutex_);
        finish_job(task.job_id, TransferState::Failed, error, "");
        return false;
    };
    auto cancelled = [&] {
        MutexLock lock(mutex_);
        const TransferJob* job = find_job(task.job_id);
        return job == nullptr || job->state == TransferState::Cancelled;
    };

    for (std::size_t i = 0; i < walk.folders.size() && !walk.full; ++i) {
        if (cancelled() || stop_.load()) break;
        RemoteListing listing;
        if (!list_remote(walk.folders[i].remote, listing)) {
            return fail(listing.error.empty() ? "cannot list " + walk.folders[i].remote : listing.error);
        }
        std::string local = walk.folders[i].local;
        if (i == 0) {
            // A folder of its own, never mixed into one that exists.
            std::error_code ec;
            fs::create_directories(local_parent(task.local_path), ec);
            walk.root = make_fresh_folder(task.local_path);
            if (walk.root.empty()) return fail("cannot write " + task.local_path);
            local = walk.root;
            walk.folders[0].local = walk.root;
        } else {
            ::mkdir(local.c_str(), 0777);  // a failure shows when its files are written
        }
        collect_entries(listing, local, walk);
    }
    return true;
}

// Takes the usable entries of one listing into the walk until a bound is
// reached; paths are made only for the entries kept.
void FileTransfer::collect_entries(const RemoteListing& listing, const std::string& local, FolderWalk& walk) const {
    for (const FileEntry& entry : listing.entries) {
        if (!usable_remote_name(listing.path, entry.name)) continue;
        // Counted before anything is made for the entry: joining adds at
        // most one separator to each path.
        const std::size_t cost = listing.path.size() + local.size() + 2 * (entry.name.size() + 1);
        const std::size_t count = entry.is_dir ? walk.folders.size() : walk.files.size();
        const std::size_t limit = entry.is_dir ? folder_limits.folders : folder_limits.files;
        if (count >= limit || cost > folder_limits.path_bytes - std::min(walk.path_bytes, folder_limits.path_bytes)) {
            walk.full = true;
            return;
        }
        walk.path_bytes += cost;
        FolderWalk::Pair child{join_remote_path(listing.path, entry.name), join_local(local, entry.name)};
        if (entry.is_dir) {
            walk.folders.push_back(std::move(child));
        } else {
            walk.files.push_back(std::move(child));
            walk.total_bytes += entry.size;
        }
    }
}

// The folder's job is done once its files are queued: each file gets a job
// of its own, and they run in the order found, before anything queued
// earlier. Called with the lock held.
void FileTransfer::queue_folder_files(const Task& task, const std::string& job_name, const FolderWalk& walk) {
    TransferJob* job = find_job(task.job_id);
    job->state = TransferState::Done;
    job->size = walk.total_bytes;
    job->transferred = walk.total_bytes;
    job->final_path = walk.root;
    job->name = job_name + "  (" + std::to_string(walk.files.size()) + ")";
    for (auto it = walk.files.rbegin(); it != walk.files.rend(); ++it) {
        Task file_task;
        file_task.kind = Task::kFileDownload;
        const std::string name = folder_file_job_name(walk.root, it->local, it->remote);
        file_task.job_id = add_job(TransferJob::kDownload, name, 0);
        file_task.remote_path = it->remote;
        // Entries were listed as children of the folder's host path; their
        // local paths live under the folder made for the download.
        file_task.local_path = it->local;
        tasks_.push_front(std::move(file_task));
    }
    ++changes_;
}

// -------------------------------------------------------------- replies

void FileTransfer::on_data(const Message& message) {
    if (message.payload.size() < 4) return;
    const uint32_t id = get_u32_at(message.payload.data());
    if (current_ == 0 || id != static_cast<uint32_t>(current_) || done_.load() || partial_fd_ < 0) return;
    TransferJob* job = find_job(current_);
    if (job == nullptr) return;
    const std::size_t count = message.payload.size() - 4;
    if (!begun_ || count > job->size - job->transferred) {
        done_.store(true);
        done_error_ = "more data than announced";
        send_cancel(id);
        return;
    }
    if (!write_full(partial_fd_, message.payload.data() + 4, count)) {
        done_.store(true);
        done_error_ = "cannot write here (disk full?)";
        send_cancel(id);
        return;
    }
    job->transferred += count;
    ++changes_;
}

void FileTransfer::on_message(const Message& message) {
    try {
        MutexLock lock(mutex_);
        PayloadReader reader(message.payload);
        switch (static_cast<MessageType>(message.type)) {
            case MessageType::FileListReply:
                on_list_reply(reader);
                break;
            case MessageType::FileData:
                on_data(message);
                break;
            case MessageType::FileEnd: {
                const uint32_t id = reader.get_u32();
                std::string error = reader.get_string();
                if (reader.ok && current_ != 0 && id == static_cast<uint32_t>(current_) && !done_.load()) {
                    done_error_ = std::move(error);
                    done_.store(true);
                }
                break;
            }
            case MessageType::FileBegin: {
                const uint32_t id = reader.get_u32();
                const uint64_t size = reader.get_u64();
                // Only the running download takes a size, and only once.
                if (reader.ok && current_ != 0 && id == static_cast<uint32_t>(current_) && !done_.load() &&
                    partial_fd_ >= 0 && !begun_) {
                    begun_ = true;
                    if (TransferJob* job = find_job(current_)) {
                        job->size = size;
                        ++changes_;
                    }
                }
                break;
            }
            case MessageType::FileDone: {
                const uint32_t id = reader.get_u32();
                std::string error = reader.get_string();
                std::string path = reader.get_string();
                if (reader.ok && current_ != 0 && id == static_cast<uint32_t>(current_) && !done_.load()) {
                    done_error_ = std::move(error);
                    done_path_ = std::move(path);
                    done_.store(true);
                }
                break;
            }
            default:
                break;
        }
    } catch (const std::exception&) {
        // Out of memory for a listing: the reply is lost, its requester times out.
    }
    wake_.notify_all();
}

}  // namespace remote
