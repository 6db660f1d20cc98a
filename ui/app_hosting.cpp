// Access: the App's own host session, made from the settings and this run's
// options, and the answers of the person at this computer.
#include <algorithm>

#include "session/viewer_services.h"
#include "transport/socket.h"
#include "ui/app.h"
#include "ui/translate.h"

namespace remote::ui {

namespace {

// The port a setting of 0 stands for.
constexpr uint16_t kDefaultPort = 47800;

}  // namespace

bool App::uses_unattended_password() const { return options.agent && !settings.unattended_password.empty(); }

HostOptions App::host_options() const {
    HostOptions o;
    o.identity = options.identity;
    o.direct = settings.direct;
    o.listen_address = options.listen_address;
    o.port = settings.port == 0 ? kDefaultPort : settings.port;
    o.server = settings.server;
    o.server_fingerprint = settings.server_fp;
    // The unattended password is fixed and never asks; otherwise a fixed
    // password from the command line, or a random one made by the session.
    o.password = uses_unattended_password() ? settings.unattended_password : options.host_password;
    o.name = computer_name();
    o.fps = settings.fps;
    o.quality = std::clamp(settings.quality, 0, 2);
    o.bitrate_cap_kbps = settings.bandwidth;
    o.bits_per_pixel = settings.quality_factor();
    o.encoder = options.encoder;
    o.always_ask = settings.ask_consent && !uses_unattended_password();
    o.clipboard = settings.clipboard;
    return o;
}

void App::set_access(bool on) {
    access_restart_pending = false;
    if (on && service_hosts && !options.agent) {
        // The service's agent hosts this computer: the panel shows it.
        refresh_this_device();
        return;
    }
    if (!on) {
        host.reset();  // the viewer is told "disconnected by host"
        refresh_this_device();
        return;
    }
    HostOptions configuration = host_options();
    // The old host goes first: its port and server registration become free.
    host.reset();
    host = std::make_unique<HostSession>(configuration, factories_.capturer, factories_.injector,
                                         factories_.clipboard, factories_.encoder);
    host->set_viewer_services(file_and_shell_services());
    if (home.access_error != nullptr) {
        home.access_error->set_text("");
        home.access_error->add_flag(kit::kFlagHidden);
    }
    std::string error;
    if (!host->start(error)) {
        host.reset();
        if (home.access_switch != nullptr) home.access_switch->remove_state(kit::kStateChecked);
        if (home.access_error != nullptr) {
            home.access_error->set_text(tr_message(error));
            home.access_error->remove_flag(kit::kFlagHidden);
        }
    }
    refresh_this_device();
}

void App::restart_access() {
    if (!host) return;
    // Never forced onto a connected viewer or a waiting request: the tick
    // tries again every half second.
    if (host->status().viewer_connected || host->status().consent_pending) {
        access_restart_pending = true;
        return;
    }
    set_access(true);
}

void App::answer_consent(bool accepted, uint32_t permissions) {
    if (!host) return;
    host->answer_consent(banner.consent_id, accepted, Permissions::from_value(static_cast<uint16_t>(permissions)));
}

void App::toggle_block_input() {
    if (!host) return;
    host->block_input(!host->status().input_blocked);
    refresh_this_device();
}

void App::disconnect_viewer() {
    if (host) host->disconnect_viewer();
}

void App::new_password() {
    if (!host) return;
    const HostStatus status = host->status();
    if (status.viewer_connected || status.consent_pending) {
        toast(tr("Not while someone is connected"));
        return;
    }
    set_access(true);
    toast(tr("New password"));
}

}  // namespace remote::ui
