// qev-connect-host: hosts this computer's X11 screen for viewers without any
// interface. Every viewer that proves the password is admitted at once.

#include <cstdio>
#include <memory>
#include <string>

#include "app/config_dir.h"
#include "app/options.h"
#include "link/machine.h"
#include "session/host_session.h"
#include "session/x11/x11_layer.h"
#include "tools/host_cli.h"
#include "session/viewer_services.h"
#include "transport/identity.h"
#include "transport/socket.h"

namespace remote {
namespace {

int run(int argc, char* argv[]) {
    HostCommandLine command;
    // Set before parsing, so "--config-dir" can replace it.
    command.config_dir = default_config_dir("qev-connect");
    if (!parse_host_command_line(argc, argv, command)) {
        // The parser prints nothing for a bad option, so the usage text is written here and the
        // exit code is 2.
        host_cli_usage();
        return 2;
    }
    HostOptions& options = command.options;
    if (command.password_from_stdin) {
        std::string error;
        if (!read_password_line("password: ", options.password, error)) {
            std::fprintf(stderr, "qev-connect-host: %s\n", error.c_str());
            return 2;
        }
    }

    options.name = computer_name();
    std::string error;
    std::shared_ptr<tls::Identity> identity;
    // The identity is loaded only when the folder could be made. Either failure leaves its text in
    // error for the message below.
    if (make_config_dir(command.config_dir, error))
        identity = tls::Identity::load_or_create(command.config_dir, error, machine_string());
    if (!identity) {
        std::fprintf(stderr, "qev-connect-host: %s\n", error.c_str());
        return 1;
    }
    options.identity = identity;

    // The session's threads must never take the stop signals: they are
    // blocked here, before the session starts any, and taken by this thread
    // alone once the handler is in place.
    host_cli_hold_signals();
    // The three factories are handed to the session as lambdas, so it makes the X11 capturer,
    // injector and clipboard itself. Each reports a failure through its string.
    auto session = std::make_unique<HostSession>(
        options, [](std::string& e) { return make_x11_capturer(e); },
        [](std::string& e) { return make_x11_injector(e); },
        [](ClipboardChange on_change, std::string& e) { return make_x11_clipboard(std::move(on_change), e); });
    session->set_viewer_services(file_and_shell_services());
    if (!session->start(error)) {
        std::fprintf(stderr, "qev-connect-host: %s\n", error.c_str());
        session.reset();
        return 1;
    }
    // Installed only after start, so the session's threads already run with both signals blocked.
    // A signal that arrived during start waits and is handled once this succeeds.
    if (!host_cli_install_signals(error)) {
        std::fprintf(stderr, "qev-connect-host: %s\n", error.c_str());
        session.reset();
        return 1;
    }

    const HostStatus status = session->status();
    if (options.direct) {
        // Prints the port the started session reports in its status, not the one asked for in the
        // options.
        std::printf("listening on %s:%u\n", options.listen_address.c_str(), static_cast<unsigned>(status.port));
        std::fflush(stdout);
    }
    // Prints the password the session reports, so it is shown even when none was given on the
    // command line.
    std::printf("password %s\nfingerprint %s\n", session->password().c_str(), tls::to_hex(identity->fingerprint).c_str());
    std::fflush(stdout);

    std::string shown_id;
    // Checks every 100 ms. The ID is printed only when it changes; while it stays empty, nothing
    // is printed.
    while (!host_cli_wait_for_stop(100)) {
        const std::string id = session->status().id;
        if (id != shown_id) {
            shown_id = id;
            std::printf("id %s\n", group_device_id(id).c_str());
            std::fflush(stdout);
        }
    }
    // Stops the session before destroying it, on the only path that exits with 0.
    session->stop();
    session.reset();
    return 0;
}

}  // namespace
}  // namespace remote

int main(int argc, char* argv[]) { return remote::run(argc, argv); }
