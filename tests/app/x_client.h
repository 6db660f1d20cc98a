// The test's own connection to a private X server: atoms, properties,
// events it selects, and waits with a deadline.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/socket.h"

namespace remote::test {

// Owns one XCB connection to the given display. Queries block for their reply, and event waits are
// bounded by a deadline in microseconds.
class XClient {
public:
    // xcb_connect returns a connection object even when connecting fails, so the error is checked
    // here and through ok(). root_ is set only on success and otherwise stays 0.
    explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    // Disconnects unconditionally, since even a failed connection object must be released.
    ~XClient() { xcb_disconnect(c_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }

    // Interns the atom, creating it if it does not exist yet (only_if_exists is 0). It gives
    // XCB_ATOM_NONE when no reply arrives.
    xcb_atom_t atom(const char* name) {
        auto* reply =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }
    // Asks for one 32-bit unit of the property and returns its first value. A missing property, a
    // format other than 32, and an empty value all give 0, the same as a real zero.
    uint32_t cardinal(xcb_window_t window, xcb_atom_t property) {
        auto* reply =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, XCB_ATOM_ANY, 0, 1), nullptr);
        uint32_t value = 0;
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            value = *static_cast<uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }
    // Every 32-bit value of a property (at most 1024 of them).
    std::vector<uint32_t> values(xcb_window_t window, xcb_atom_t property) {
        // The length asked for counts 32-bit units, so at most 4096 bytes come back. The value
        // length is in bytes, hence the division by 4.
        auto* reply =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, XCB_ATOM_ANY, 0, 1024), nullptr);
        std::vector<uint32_t> out;
        if (reply && reply->format == 32) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
            out.assign(v, v + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }
    // This replaces the window's whole event mask rather than adding to it. The sync makes sure
    // the server applies the mask before the test causes any events.
    void select(xcb_window_t window, uint32_t mask) {
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
        sync();
    }
    // A GetInputFocus round trip: once its reply arrives, the server has processed every earlier
    // request, and any events those requests caused are already queued.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    // Drops the events that have arrived so far.
    void drain() {
        // The sync first pulls in events caused by requests already sent, so those are dropped
        // too.
        sync();
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
    }

    // The next event, or none at the deadline.
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> next_event(int64_t deadline_us) {
        // Queued events are taken first. Otherwise the loop waits on the connection's descriptor
        // for at most the time left, then checks the queue again.
        for (;;) {
            if (xcb_generic_event_t* event = xcb_poll_for_event(c_)) return {event, &std::free};
            // Integer division means less than a whole millisecond left already counts as past the
            // deadline.
            const int64_t left_ms = (deadline_us - now_us()) / 1000;
            if (left_ms <= 0 || xcb_connection_has_error(c_)) return {nullptr, &std::free};
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left_ms));
        }
    }

private:
    // Owned connection, released in the destructor.
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

}  // namespace remote::test
