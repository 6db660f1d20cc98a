// Small helpers the App tests share: a throwaway identity, a free loopback
// port, waiting on a condition and whether a widget shows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/loopback_port.h"
#include "transport/identity.h"
#include "ui/kit/kit.h"

namespace remote::ui::test {

// A throwaway TLS identity; failing to make one fails the test.
inline std::shared_ptr<tls::Identity> new_identity() {
    std::string error;
    auto identity = tls::Identity::load_or_create("", error, "");
    EXPECT_TRUE(identity) << error;
    return identity;
}

// A loopback port nobody listens on at the moment.
inline uint16_t free_port() { return remote::test::free_loopback_port(); }

// Polls until the condition holds or 20 s have passed.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether o and every parent of it are shown.
inline bool visible(const kit::Obj* o) {
    for (; o != nullptr; o = o->parent())
        if (o->has_flag(kit::kFlagHidden)) return false;
    return true;
}

}  // namespace remote::ui::test
