// Registers, starts, stops and removes the background service, through
// systemd when it runs the computer and through a plain pid-file backend
// otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace remote {

enum class ServiceState { not_installed, stopped, running };

class ServiceBackend {
public:
    virtual ~ServiceBackend() = default;
    // Writes the registration so that the service starts with the computer
    // (where the backend can) and runs program_path "run". False with error.
    virtual bool register_service(const std::string& program_path, std::string& error) = 0;
    // Removes the registration; a missing one counts as removed.
    virtual bool unregister_service(std::string& error) = 0;
    virtual bool start(std::string& error) = 0;
    // Stops a running service and waits for it; true when it is not running
    // afterwards.
    virtual bool stop() = 0;
    virtual ServiceState state() = 0;
};

// systemd when /run/systemd/system exists, else the plain backend.
// QEV_CONNECT_SERVICE_BACKEND="plain" chooses the plain one (tests).
std::unique_ptr<ServiceBackend> make_service_backend();

// The unit file that runs program_path "run" under systemd.
std::string systemd_unit_text(const std::string& program_path);

// True when the service is installed and runs (the desktop application's
// watch over the service asks this).
bool service_running();

// The state of an installed unit from the word `systemctl is-active` prints:
// running while it is active, starting or reloading; stopped otherwise.
ServiceState service_state_from_active_state(std::string_view word);

// The systemd unit's path.
inline constexpr const char* kSystemdUnitPath = "/etc/systemd/system/qev-connect.service";

// The plain backend's files: the lock of the running service and its pid
// file (in the run folder), and the registration (in the install folder,
// which every user may read).
std::string service_lock_path();
std::string service_pid_path();
std::string plain_registration_path();

// Set in the environment of the service that the plain backend starts: "run"
// then keeps its worker running (restart on failure) by itself.
inline constexpr const char* kRestartOnFailureVariable = "QEV_CONNECT_RESTART_ON_FAILURE";

// What makes a process the running service. The lock on service.lock, a file
// that only the service's own user can open (no other user can hold a lock
// there that keeps the service from starting), decides that one runs; the
// pid file, which every user may read and nobody locks, says which process it
// is: "PID START\n", START being the process's start time in clock ticks
// after boot, which tells the live service from a pid reused after a crash.
class ServiceClaim {
public:
    ServiceClaim() = default;
    // Removes the pid file when this claim wrote it.
    ~ServiceClaim();
    ServiceClaim(const ServiceClaim&) = delete;
    ServiceClaim& operator=(const ServiceClaim&) = delete;

    // Takes the lock (without waiting) and records this process in the pid
    // file. False with error when another service holds the lock or the run
    // folder's files cannot be used. The lock stays with this process and
    // the children it forks, never with programs they start.
    bool take(std::string& error);

private:
    int lock_fd_ = -1;
    bool recorded_ = false;
};

// The process the pid file records, when it still runs (any user may ask);
// 0 otherwise.
long recorded_service_pid();

// True when pid runs the service program of the install folder, the same file
// (device and inode) however either path is spelled, or the program that was
// there when it was replaced while it ran (root only: the program of another
// user's process cannot be looked at otherwise).
bool is_service_process(long pid);

}  // namespace remote
