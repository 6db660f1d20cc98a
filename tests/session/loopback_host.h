// A host session of the test's own process on 127.0.0.1, with the test
// doubles for its screen, input and clipboard and libx264 for its pictures:
// it listens at a port of the system's choice, answers discovery on loopback
// only, and its server link retries and ticks quickly. Tests change
// `options` before start_host(); the fixture's end stops the host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "session/host_session.h"
#include "tests/session/doubles.h"
#include "tests/support/server/test_server.h"
#include "transport/identity.h"

namespace remote::test {

class LoopbackHostTest : public ::testing::Test {
protected:
    LoopbackHostTest(const std::string& password, const std::string& name) {
        options.listen_address = "127.0.0.1";
        options.port = 0;
        options.password = password;
        options.name = name;
        options.encoder = "libx264";
        options.lan.bind_address = "127.0.0.1";
        options.lan.udp_port = 0;
        options.link_timings.first_backoff_ms = 100;
        options.link_timings.tick_ms = 20;
    }

    void TearDown() override { end_host(); }

    // Starts a host with a fresh identity that registers at server (none
    // when null), in place of the one before; services, when given, serve
    // its viewers' files and command lines. Run through
    // ASSERT_NO_FATAL_FAILURE.
    void start_host(const TestServer* server = nullptr, ViewerServicesFactory services = {}) {
        options.identity = new_test_identity();
        options.server = server ? server->address() : std::string();
        options.server_fingerprint = server ? server->fingerprint() : std::string();
        host = std::make_unique<HostSession>(options, fake_capturer_factory(screen), recording_injector_factory(input),
                                             memory_clipboard_factory(clipboard));
        if (services) host->set_viewer_services(std::move(services));
        std::string error;
        ASSERT_TRUE(host->start(error)) << error;
    }

    void end_host() {
        if (host) host->stop();
        host.reset();
    }

    // "127.0.0.1:" and the port the host listens on.
    std::string host_address() const { return "127.0.0.1:" + std::to_string(host->status().port); }

    HostOptions options;
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<InputRecord> input = std::make_shared<InputRecord>();
    std::shared_ptr<ClipboardRecord> clipboard = std::make_shared<ClipboardRecord>();
    std::unique_ptr<HostSession> host;
    std::shared_ptr<tls::Identity> viewer_identity = new_test_identity();
};

}  // namespace remote::test
