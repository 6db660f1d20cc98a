// The X11 implementations of the host's capturer, injector and clipboard.
// Each opens its own connection to the X server; an empty display name means
// $DISPLAY.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/capturer.h"
#include "session/clipboard.h"
#include "session/injector.h"

namespace remote {

std::unique_ptr<Capturer> make_x11_capturer(const std::string& display, std::string& error);
std::unique_ptr<Injector> make_x11_injector(const std::string& display, std::string& error);
std::unique_ptr<Clipboard> make_x11_clipboard(const std::string& display, ClipboardChange on_change,
                                              std::string& error);

// How long the clipboard waits for the other client: for the owner's next
// answer or chunk while reading, and for the requestor to ask for the next
// chunk while sending. A reading or sending that waits longer is dropped.
struct X11ClipboardWaits {
    int64_t read_ms = 3000;
    int64_t send_ms = 5000;
};
std::unique_ptr<Clipboard> make_x11_clipboard(const std::string& display, ClipboardChange on_change,
                                              std::string& error, const X11ClipboardWaits& waits);

// The same on $DISPLAY, in the form the host session takes its factories.
std::unique_ptr<Capturer> make_x11_capturer(std::string& error);
std::unique_ptr<Injector> make_x11_injector(std::string& error);
std::unique_ptr<Clipboard> make_x11_clipboard(ClipboardChange on_change, std::string& error);

}  // namespace remote
