// The host's side of file transfer for one admitted viewer: folder listings,
// downloads (host to viewer) and uploads (viewer to host) on the viewer's
// message connection.
//
// Message payloads (integers little-endian, strings a u16 byte count and
// UTF-8 bytes, "bytes" the rest of the payload; frame flags 0):
//   FileList (31)      u32 request id; string path ("" = home, "/" = root,
//                      a leading "~desktop" = the Desktop folder)
//   FileListReply (32) u32 request id; string error; string path; u32 count;
//                      count x {string name; u8 is_dir; u64 size; u64 mtime}
//   FileGet (33)       u32 transfer id; string path
//   FilePut (34)       u32 transfer id; string target path; u64 size
//   FileData (35)      u32 transfer id; bytes (pieces of at most 64 KiB)
//   FileEnd (36)       u32 transfer id; string error ("" = complete)
//   FileBegin (37)     u32 transfer id; u64 size
//   FileCancel (38)    u32 transfer id
//   FileDone (39)      u32 transfer id; string error; string final path
//
// Threads: handle() runs on the session's receive thread and does the upload
// work there (the writes are the receive loop's natural back-pressure);
// listings run on one worker and downloads on another, so a long download
// never delays a listing. The workers send only while the connection has
// room (a viewer that stops reading holds them, not the host's memory).
//
// Files are handled safely against a hostile viewer and a busy file system:
// an upload is written into a partial file created exclusively beside its
// target (never truncating or deleting a file it did not create; deleted
// only from the folder it was made in, even when its path leads elsewhere by
// then) and moved to a free name without replacing anything; downloads read
// only regular files, so a FIFO or a device never blocks a worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "app/fd.h"
#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/mutex.h"

namespace remote {

// Runs work while the calling thread acts as the user signed in at this
// computer, and returns true; returns false with a text in error, without
// running work, when that is not possible. The file service calls it around
// every file-system step it takes on behalf of the viewer, on the thread that
// takes the step.
using ActAsUser = std::function<bool(const std::function<void()>& work, std::string& error)>;

// The hook of a host session: work runs as the user signed in at the console
// when the process runs as system (ConsoleUserScope), as itself otherwise;
// false with "nobody is signed in at that computer" when nobody is.
bool act_as_console_user(const std::function<void()>& work, std::string& error);

// One worker thread that runs posted tasks one at a time, in order.
class TaskQueue {
public:
    // Starts the worker; throws the standard library's exception when the
    // thread cannot be started.
    TaskQueue();
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void post(std::function<void()> task);
    // Lets the running task finish, drops the queued ones and joins the worker.
    void stop();

private:
    void run();

    // Guards tasks_ and stop_; wake_ is waited on with it.
    Mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    bool stop_ GUARDED_BY(mutex_) = false;
    std::thread worker_;
};

class FileService {
public:
    // A download sends its next piece only while at most this many bytes are
    // queued on the connection.
    static constexpr int64_t kQueueLimit = 262144;
    // Per viewer: uploads open at once (each holds two descriptors, its
    // partial file and that file's folder), and downloads and listings asked
    // for and not finished (queued or running).
    // Requests beyond are refused with their own texts.
    static constexpr int kMaxUploads = 16;
    static constexpr int kMaxDownloads = 16;
    static constexpr int kMaxListings = 16;
    // Largest piece of file data in one FileData message.
    static constexpr std::size_t kPieceBytes = 65536;
    // Partial files are named after their target with this appended.
    static constexpr const char* kPartSuffix = ".qevpart";

    // Keeps the connection (which must outlive the service) and starts the
    // listing worker, then the sending worker. act_as_user, when set, wraps
    // every file-system step done for the viewer.
    explicit FileService(Connection& connection, ActAsUser act_as_user = {});
    // Deletes the partial files of open uploads (without a message), then
    // stops the sending and the listing workers.
    ~FileService();
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    // Takes one file message from the viewer (types 31, 33, 34, 35, 36, 38;
    // others are ignored). allowed is false when the viewer may not use
    // files right now: requests are then refused with "not allowed in this
    // session", while data, ends and cancels of uploads opened earlier are
    // still handled.
    void handle(const Message& message, bool allowed);

    // The listing task (listing worker).
    void list(uint32_t id, const std::string& path);
    // The download task (sending worker).
    void send_file(uint32_t id, const std::string& path);
    // Ends an open upload: its partial file is deleted and, when error is
    // not empty, FileDone carries it to the viewer.
    void abort_put(uint32_t id, const std::string& error);
    bool is_cancelled(uint32_t id);

private:
    struct Upload {
        Fd file;  // the partial file, open for writing
        // The folder the partial file was made in, held from then on: the
        // partial file is deleted through it, never through its path, which
        // the user may turn into a link to another folder meanwhile.
        Fd folder;
        std::string part_name;  // its name inside folder
        struct stat created {};  // its device and inode, when it was made
        std::string part_path;
        std::string final_path;
        uint64_t size = 0;
        uint64_t received = 0;
    };

    void on_list(PayloadReader& reader, bool allowed);
    void on_get(PayloadReader& reader, bool allowed);
    void on_put(PayloadReader& reader, bool allowed);
    void on_data(const Message& message);
    void on_end(PayloadReader& reader);
    void on_cancel(PayloadReader& reader);
    void finish_put(uint32_t id);
    bool open_put(uint32_t id, const std::string& target, uint64_t size, Upload& upload, std::string& error);
    // Closes an upload's partial file and deletes it from the folder it was
    // made in (see remove_partial_file).
    static void discard_partial_file(Upload& upload);
    // Runs work as the signed-in user; false with error set when that fails.
    bool as_user(const std::function<void()>& work, std::string& error);
    bool connection_ended() const;
    // Waits until the connection has room for a reply of a worker; false
    // when the connection ended or the service stops meanwhile.
    bool wait_for_room();

    Connection& connection_;
    ActAsUser act_as_user_;
    Mutex mutex_;  // guards cancelled_, which the sending worker reads
    std::set<uint32_t> cancelled_ GUARDED_BY(mutex_);
    // Only handle() (the session's receive thread) and the destructor use
    // the open uploads: no lock.
    std::map<uint32_t, Upload> uploads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> downloads_{0};  // asked for and not finished
    std::atomic<int> listings_{0};   // asked for and not finished
    TaskQueue listing_;
    TaskQueue sending_;
};

// FileEnd {id, error}.
bool send_file_end(Connection& connection, uint32_t id, const std::string& error);
// FileDone {id, error, ""}.
bool send_file_done_error(Connection& connection, uint32_t id, const std::string& error);

}  // namespace remote
