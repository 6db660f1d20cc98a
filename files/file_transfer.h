// The viewer's engine for the files of one session: folder listings of the
// host, and downloads and uploads of files and whole folders, one transfer at
// a time on a worker thread, with a job list that the owner shows.
//
// The message formats are those of files/file_service.h. Remote paths keep
// the host's grammar: a Linux host's POSIX paths, or a Windows host's drive
// list ("/" holding "C:\" and so on) and '\' separators.
//
// Local files are written safely whatever the host sends: a download goes
// into a partial file created exclusively beside its target (target +
// ".qevpart", numbered when that name is taken) and is moved to a free name
// without replacing anything once every announced byte has arrived; a host
// that sends more than it announced is stopped; names from the host that
// could leave the chosen folder ("", ".", "..", names holding '/' or a zero
// byte) are refused. Every failed or cancelled download deletes its partial
// file and nothing else. Partial files carry the partial-file mark
// (claim_partial_file), so one that a killed viewer left is deleted when the
// same target is downloaded again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/fs_helpers.h"
#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/mutex.h"

namespace remote {

// Where a job stands. A job starts queued and runs when the worker takes it;
// done, failed and cancelled are final (a cancelled job never changes again).
// The values are those the job list has always shown.
enum class TransferState : int32_t {
    Queued = 0,
    Running = 1,
    Done = 2,
    Failed = 3,
    Cancelled = 4,
};

// "queued", "running", "done", "failed" or "cancelled".
const char* transfer_state_word(TransferState state);

// Whether a job has reached one of its final states.
inline bool finished(TransferState state) {
    return state == TransferState::Done || state == TransferState::Failed || state == TransferState::Cancelled;
}

// One entry of the job list.
struct TransferJob {
    static constexpr int32_t kDownload = 0;
    static constexpr int32_t kUpload = 1;

    int32_t id = 0;           // job id; for file jobs also the transfer id on the wire
    int32_t direction = kDownload;
    std::string name;         // shown for the job
    uint64_t size = 0;        // total bytes, 0 until known
    uint64_t transferred = 0; // bytes moved so far
    TransferState state = TransferState::Queued;
    std::string error;        // empty unless failed
    std::string final_path;   // local path of a download, the host's path of an upload
};

// One listing reply as kept for its requester.
struct RemoteListing {
    std::string error;               // empty on success
    std::string path;                // folder as the host resolved it (as requested on failure)
    std::vector<FileEntry> entries;
};

// The name shown for one file of a folder download: its local path from the
// downloaded folder's own name on (root is the local folder made for the
// download), or its host path when the local path does not lie inside root.
std::string folder_file_job_name(const std::string& root, const std::string& local_path,
                                 const std::string& host_path);

class FileTransfer {
public:
    // One queued transfer.
    struct Task {
        static constexpr int32_t kFileDownload = 0;
        static constexpr int32_t kFileUpload = 1;
        static constexpr int32_t kFolderDownload = 2;

        int32_t kind = kFileDownload;
        int32_t job_id = 0;
        std::string remote_path;
        std::string local_path;
    };

    // A sender waits while more than this many bytes are queued on the connection.
    static constexpr int64_t kQueueLimit = 262144;
    static constexpr std::size_t kPieceBytes = 65536;
    // Bounds of one folder download and of the queue one folder upload fills.
    static constexpr std::size_t kMaxFolders = 20000;
    static constexpr std::size_t kMaxFiles = 100000;
    static constexpr std::size_t kMaxQueuedTasks = 100000;
    // Bytes of the host and local paths one folder download keeps for the
    // folders and files it collects (deep trees of long names make these
    // grow with the square of the depth).
    static constexpr std::size_t kMaxFolderPathBytes = 128u * 1024 * 1024;
    // Bytes one kept listing may hold: its entries' names plus a fixed cost
    // per entry (a host lists at most kMaxListEntries entries).
    static constexpr std::size_t kMaxListingBytes = 8u * 1024 * 1024;
    static constexpr std::size_t kListingEntryCost = sizeof(FileEntry);

    // The bounds of each folder download: what is collected up to them is
    // still fetched, nothing beyond. Set before the first download.
    struct FolderLimits {
        std::size_t folders = kMaxFolders;  // folders visited, the downloaded one included
        std::size_t files = kMaxFiles;      // files fetched
        std::size_t path_bytes = kMaxFolderPathBytes;
    };
    FolderLimits folder_limits;

    // Keeps the connection (the session outlives the engine) and starts the
    // worker; throws the standard library's exception when it cannot start.
    explicit FileTransfer(Connection& connection);
    // Stops the worker; a running transfer ends as failed and deletes its
    // partial file, and the host is asked to stop it.
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // How long list_remote waits for a reply, and an upload for the host's
    // answer after its last byte.
    std::atomic<int64_t> list_timeout_ms{30000};
    std::atomic<int64_t> answer_timeout_ms{60000};

    // Asks for a listing of a host folder; returns the request id, whose
    // reply take_listing hands out once it has arrived.
    uint32_t request_list(const std::string& host_path);
    bool take_listing(uint32_t request_id, RemoteListing& out);
    // request_list and a wait for its reply (list_timeout_ms, or until the
    // engine stops or the connection ends). True when a reply without error
    // arrived; on a time-out out is untouched and the result false.
    bool list_remote(const std::string& host_path, RemoteListing& out);

    // Queues the download of a host file (is_folder false) or folder into
    // local_folder. Returns the job id, or 0 when the path's last component
    // is no plain name (nothing is queued then).
    int32_t download(const std::string& host_path, bool is_folder, const std::string& local_folder);
    // Queues the upload of a local file, or of every regular file under a
    // local folder, into host_folder (a folder keeps its name and layout
    // there). Returns the number of jobs queued.
    int upload(const std::string& local_path, const std::string& host_folder);

    // Cancels a queued or running job; done and failed jobs stay as they are.
    void cancel(int32_t job_id);
    // Drops done, failed and cancelled jobs from the list.
    void clear_finished();
    // A copy of the job list and its change counter.
    std::vector<TransferJob> jobs(uint64_t& changes) const;

    // A file reply from the host (FileListReply, FileData, FileEnd,
    // FileBegin, FileDone; others are ignored), on the session's receive thread.
    void on_message(const Message& message);

private:
    int32_t add_job(int32_t direction, const std::string& name, uint64_t size) REQUIRES(mutex_);
    TransferJob* find_job(int32_t id) REQUIRES(mutex_);
    void finish_job(int32_t id, TransferState state, const std::string& error, const std::string& final_path)
        REQUIRES(mutex_);
    bool connection_closed() const;
    void worker_loop();
    void run_task(const Task& task);
    void run_download(const Task& task);
    void run_upload(const Task& task);
    void run_folder_download(const Task& task);
    struct FolderWalk;
    bool walk_folder(const Task& task, FolderWalk& walk);
    void collect_entries(const RemoteListing& listing, const std::string& local, FolderWalk& walk) const;
    void queue_folder_files(const Task& task, const std::string& job_name, const FolderWalk& walk)
        REQUIRES(mutex_);
    void on_list_reply(PayloadReader& reader) REQUIRES(mutex_);
    void on_data(const Message& message) REQUIRES(mutex_);
    void send_cancel(uint32_t id);

    Connection* connection_;
    // Guards the queue, the job list, the listings and the running
    // transfer's state (its job, partial file and the host's answer); wake_
    // is waited on with it.
    mutable Mutex mutex_;
    std::condition_variable wake_;
    uint32_t next_id_ GUARDED_BY(mutex_) = 1;
    std::deque<Task> tasks_ GUARDED_BY(mutex_);
    std::vector<TransferJob> jobs_ GUARDED_BY(mutex_);
    std::set<uint32_t> outstanding_ GUARDED_BY(mutex_);  // listing requests whose replies are wanted
    std::map<uint32_t, RemoteListing> listings_ GUARDED_BY(mutex_);
    uint64_t changes_ GUARDED_BY(mutex_) = 0;
    std::atomic<bool> stop_{false};
    int32_t current_ GUARDED_BY(mutex_) = 0;
    std::atomic<bool> done_{false};
    bool begun_ GUARDED_BY(mutex_) = false;  // FileBegin of the running download arrived
    std::string done_error_ GUARDED_BY(mutex_);
    std::string done_path_ GUARDED_BY(mutex_);
    int partial_fd_ GUARDED_BY(mutex_) = -1;
    std::string partial_path_ GUARDED_BY(mutex_);
    std::thread worker_;
};

}  // namespace remote
