// The host's remote command lines for one admitted viewer.
//
// Each command line is the acting user's login shell on a pseudo-terminal of
// its own, in a new session with the terminal as its controlling tty. The
// viewer chooses a shell id per command line; up to four may be open.
//
// Messages (integers little-endian, "bytes" the rest of the payload, flags 0):
//   ShellOpen (40)    viewer -> host  u32 id; u16 columns; u16 rows
//   ShellInput (41)   viewer -> host  u32 id; bytes typed (0x03 is Ctrl+C)
//   ShellOutput (42)  host -> viewer  u32 id; bytes of output
//   ShellExit (43)    host -> viewer  u32 id; u32 exit code; string text
//                                     (empty when the shell ended by itself,
//                                     else why it cannot run)
//   ShellClose (44)   viewer -> host  u32 id
//
// The terminal does what a terminal does: it echoes what is typed (the host
// adds no echo of its own), Ctrl+C interrupts the program in the foreground
// and the shell goes on, and ShellOpen's columns and rows are its window
// size. Everything a command line started ends with it, also programs that
// left its session, ignore the hang-up or were orphaned: the shell runs below
// a guardian process (files/process_guardian.h) that hangs up and then kills
// every process below it when the command line is closed, the service is
// destroyed, or the host dies, however it dies.
//
// Identity: a process that runs as system (app/platform.h) starts the shell
// as the user signed in at the computer, in that user's home folder and with
// a fresh environment, or refuses with "nobody is signed in at that
// computer"; any other process starts it as its own user, with its own
// environment.
//
// Threads: handle() runs on the session's receive thread and never waits for
// a shell: input is queued and written by the command line's own thread,
// which also reads the terminal and sends the output. That thread reads only
// while the connection has at most kQueueLimit bytes queued, so a program
// that floods its terminal waits for the viewer instead of filling memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/mutex.h"

namespace remote {

namespace guardian {
class ProcessTable;
}

class ShellProcess;

class ShellService {
public:
    // Most command lines open at once (ended ones count until closed).
    static constexpr std::size_t kMaxShells = 4;
    // Largest output piece per ShellOutput.
    static constexpr std::size_t kOutputPiece = 8192;
    // Largest input per ShellInput; longer input is dropped whole.
    static constexpr std::size_t kMaxInput = 65536;
    // Output is read only while the connection has at most this many bytes queued.
    static constexpr int64_t kQueueLimit = 262144;
    // Input waiting for a program that does not read is dropped beyond this.
    static constexpr std::size_t kInputQueueLimit = 1024 * 1024;

    explicit ShellService(Connection& connection);
    // Ends every command line and everything it started; sends no ShellExit.
    ~ShellService();
    ShellService(const ShellService&) = delete;
    ShellService& operator=(const ShellService&) = delete;

    // Handles ShellOpen, ShellInput and ShellClose; other types are ignored.
    // allowed is false when file transfer and command lines are not allowed
    // in this session: ShellOpen is refused and input is dropped, while
    // ShellClose always works.
    void handle(const Message& message, bool allowed);

private:
    void open(uint32_t id, PayloadReader& reader, bool allowed) EXCLUDES(mutex_);
    void send_exit(uint32_t id, uint32_t code, const std::string& text);

    Connection& connection_;
    Mutex mutex_;  // guards shells_
    std::map<uint32_t, std::unique_ptr<ShellProcess>> shells_ GUARDED_BY(mutex_);
};

// One command line: the shell's process, its terminal and its thread.
class ShellProcess {
public:
    ShellProcess(Connection& connection, uint32_t id);
    // Ends the command line (see terminate).
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    // Starts the shell on a terminal of columns x rows (80 x 24 for 0) and
    // its thread. False with the reason in error: "nobody is signed in at
    // that computer", "cannot create pipes" (no terminal could be made) or
    // "cannot start the shell".
    bool start(uint16_t columns, uint16_t rows, std::string& error);

    // Queues typed bytes for the terminal; returns at once. Ctrl+C (0x03)
    // first drops input still waiting (as the terminal drops its own on an
    // interrupt), so it reaches a program that does not read. Input after the
    // shell ended, or beyond the input queue's limit, is dropped.
    void write(const uint8_t* data, std::size_t size);

    // Asks the thread to hang up and kill every process the command line
    // started, waits for it and frees everything; no ShellExit is sent.
    // Returns when it is done; running it again does nothing.
    void terminate();
    // The first half of terminate, so that several command lines end at once.
    void request_stop();

    uint32_t id() const { return id_; }

private:
    struct Launch;
    struct SpawnPipes;
    struct ExecArrays;

    void run_thread(std::shared_ptr<Launch> launch);

    // Starts the shell under its guardian; the steps of spawn() follow it.
    bool spawn(Launch& launch, std::string& error);
    static ExecArrays exec_arrays(Launch& launch);
    bool open_terminal(const Launch& launch, char* slave_name, std::size_t name_size);
    // The two run after fork, in the guardian and in the shell's process.
    [[noreturn]] static void run_guardian(const Launch& launch, const ExecArrays& exec, const char* slave_name,
                                          const SpawnPipes& pipes, guardian::ProcessTable& table);
    [[noreturn]] static void run_shell(const Launch& launch, const ExecArrays& exec, const char* slave_name,
                                       int report, pid_t parent);
    bool adopt_guardian(pid_t guardian_pid, SpawnPipes& pipes, std::string& error);
    void serve();
    // Ends the command line: waits for the shell's exit (exited: seen
    // already), ends what it left, sends the rest of the output (hung_up: the
    // terminal has none left) and ShellExit, unless stopping.
    void finish(bool exited, bool hung_up, bool stopping);
    // Whether the shell has ended, from what the guardian reported.
    bool shell_exited();
    // Makes the guardian end every process of the command line and waits
    // for it to exit.
    void end_everything();
    void wake();
    bool output_allowed() const;
    bool connection_ended() const;
    bool send_output(const uint8_t* piece, std::size_t size);
    void write_pending(bool& input_closed) EXCLUDES(input_mutex_);

    Connection& connection_;
    const uint32_t id_;

    pid_t guardian_ = -1;  // the shell's guardian; reaped by the thread before it ends
    int control_fd_ = -1;  // closed to make the guardian end everything below it
    int status_fd_ = -1;   // the shell's wait status from the guardian (non-blocking)
    int master_ = -1;      // the terminal's host side (non-blocking)
    bool shell_gone_ = false;               // the shell has ended (thread only)
    std::optional<int> shell_status_;       // its wait status, when the guardian told it
    int wake_fd_ = -1;     // eventfd that write and request_stop signal
    std::thread thread_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};

    // Guards input_, which write() fills and the command line's thread
    // writes to the terminal.
    Mutex input_mutex_;
    std::string input_ GUARDED_BY(input_mutex_);
};

}  // namespace remote
