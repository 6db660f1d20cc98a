// The command line of the desktop application: the options of one run, the
// effective settings they change, and the checks of its modes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"

namespace remote {

namespace tls {
class Identity;
}

struct Options {
    std::string connect;
    std::string password;
    bool listen = false;
    std::string listen_address = "0.0.0.0";
    std::string host_password;
    std::string encoder;
    std::string config_dir;                   // set by start-up after reading
    std::shared_ptr<tls::Identity> identity;  // set by start-up after the single-instance step
    bool background = false;
    bool agent = false;
    bool session = false;
    uint64_t live_ref = 0;
};

// What start-up does after the options were read.
enum class OptionsOutcome {
    run,    // go on
    help,   // usage text written; the process ends with 0
    usage,  // usage text written; the process ends with 2
};

// What the reader sets besides Options: values that belong to start-up.
struct RunValues {
    std::string language;  // starts as the settings' language
    int32_t width = 0;
    int32_t height = 0;
};

// Reads argv[1..argc) left to right into options, the effective settings
// and values. Options act for this run only. On help or a usage error the
// usage text is written to standard error (in one piece) and reading stops;
// error then tells what was wrong (an unknown argument, or an option that
// needs a value and stands last).
OptionsOutcome read_options(int argc, char* const argv[], Options& options, Settings& settings, RunValues& values,
                            std::string& error);

// The configuration folder chosen before any option is read: the last
// "--config-dir" that has a value after it, else default_folder; notes
// whether "--agent" and "--session" occur.
struct StartChoice {
    std::string config_dir;
    bool agent = false;
    bool session = false;
};
StartChoice choose_start(int argc, char* const argv[], const std::string& default_folder);

// Session mode: false (the caller writes the usage text and ends with 2)
// when there is nothing to connect to. Otherwise the modes that do not
// belong to a session window are cleared, and a password in the variable
// QEV_CONNECT_PASSWORD is taken unless --password gave one; the variable's
// text is overwritten with zeros and the variable removed in every case.
bool apply_session_mode(Options& options);

// The command handed to a running instance: "connect", line feed, address,
// line feed, password; "background" or "show" when nothing is to be
// connected.
std::string connect_command(const std::string& address, const std::string& password);
std::string start_command(const Options& options);

}  // namespace remote
