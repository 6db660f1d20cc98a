// The commands of qev-connect-service: install and remove the service,
// set and clear the agent's unattended password, import settings, report the
// state, and "run", the service itself.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace remote {

// Entry: dispatches args[1] (args[0] is the program) and returns the
// process's exit code: 0 done, 1 failed, 2 usage error or a password shorter
// than 8 bytes, 3 not installed (status), 5 administrator rights not obtained.
int service_main(const std::vector<std::string>& args);

void print_service_usage();

int install_service(const std::vector<std::string>& args);
int uninstall_service();
// An empty password clears it.
int set_unattended_password(const std::string& password);
int import_settings(const std::string& folder);
int service_status();
// The service: keeps the agent running until SIGTERM, SIGINT or SIGHUP.
int run_service();

// The folder of "--from-config DIR" among args (a later one wins; a last
// "--from-config" without a folder is ignored); empty when none.
std::string from_config_folder(const std::vector<std::string>& args);

// Reads name from a user's configuration folder without following symbolic
// links (in no component of the folder's path, nor the file), taking only a
// regular file owned by allowed_uid or root, in a folder owned by one of
// them. False otherwise.
bool read_user_file(const std::string& folder, const std::string& name, uid_t allowed_uid, std::string& out);

}  // namespace remote
