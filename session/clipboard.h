// The host's clipboard: puts the viewer's text on it and reports text copied
// on the host. Text is UTF-8 and passes through byte for byte.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace remote {

// Longest clipboard text that is read or reported (1 MiB).
inline constexpr size_t kMaxClipboardText = 1048576;

// Called on the clipboard's own thread with each new text copied on the host;
// never for a text the clipboard wrote itself.
using ClipboardChange = std::function<void(const std::string& text)>;

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Leaves the text for the clipboard thread to write and returns at once;
    // only the latest of several quick calls is written.
    virtual void set_text(const std::string& text) = 0;
};

// Makes a clipboard with its change callback; null with the error set on failure.
using ClipboardFactory =
    std::function<std::unique_ptr<Clipboard>(ClipboardChange on_change, std::string& error)>;

}  // namespace remote
