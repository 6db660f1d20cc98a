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

// The plain backend's files: the pid file of the running service (written and
// locked by "run" itself, in the run folder) and the registration (in the
// install folder, which every user may read).
std::string service_pid_path();
std::string plain_registration_path();

// True when pid runs the service program of the install folder (root only:
// the link to another user's program cannot be read otherwise).
bool is_service_process(long pid);

}  // namespace remote
