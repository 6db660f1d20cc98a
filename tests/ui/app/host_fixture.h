// The far side of App tests that view a desktop: a host session of the
// session library on loopback, at a port of the system's choice, and a
// viewer connected to it, as the App is handed one by the connect flow.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "session/host_session.h"
#include "session/viewer_session.h"
#include "session/x11/x11_layer.h"
#include "tests/ui/app/test_helpers.h"
#include "transport/identity.h"
#include "ui/app.h"

namespace remote::ui::test {

// The host's picture, input and clipboard on one X display.
inline HostFactories x11_host_parts(const std::string& display) {
    HostFactories parts;
    parts.capturer = [display](std::string& e) { return make_x11_capturer(display, e); };
    parts.injector = [display](std::string& e) { return make_x11_injector(display, e); };
    parts.clipboard = [display](ClipboardChange on_change, std::string& e) {
        return make_x11_clipboard(display, std::move(on_change), e);
    };
    parts.encoder = default_encoder_factory();
    return parts;
}

// A host with a fresh identity on 127.0.0.1 and a viewer for it. Tests
// change `options` before start_host() and the viewer's handlers before
// connect(); run both through ASSERT_NO_FATAL_FAILURE. Ending it
// disconnects the viewer (again, if an App already did) and stops the host.
class HostedSession {
public:
    explicit HostedSession(std::string password) {
        options.identity = new_identity();
        options.port = 0;
        options.password = std::move(password);
    }
    ~HostedSession() { stop(); }
    HostedSession(const HostedSession&) = delete;
    HostedSession& operator=(const HostedSession&) = delete;

    // Makes and starts the host with these parts; services, when given, serve
    // the admitted viewer's files and command lines.
    void start_host(const HostFactories& parts, ViewerServicesFactory services = {}) {
        host = std::make_unique<HostSession>(options, parts.capturer, parts.injector, parts.clipboard,
                                             parts.encoder ? parts.encoder : default_encoder_factory());
        if (services) host->set_viewer_services(std::move(services));
        std::string error;
        ASSERT_TRUE(host->start(error)) << error;
    }
    // Connects the viewer; returns once the host has admitted it.
    void connect() {
        std::string error;
        ASSERT_TRUE(viewer.connect(address(), options.password, new_identity(), ServerEndpoint{}, error)) << error;
    }
    // "127.0.0.1:" and the port the host listens on.
    std::string address() const { return "127.0.0.1:" + std::to_string(host->status().port); }
    void stop() {
        viewer.disconnect("test over");
        if (host) host->stop();
    }

    HostOptions options;
    std::unique_ptr<HostSession> host;
    ViewerSession viewer;
};

}  // namespace remote::ui::test
