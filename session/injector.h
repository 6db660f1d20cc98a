// The host's input sink: replays the viewer's mouse, wheel, keys and typed
// text, and lets go of everything it holds down on request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "session/capturer.h"
#include "transport/input_event.h"

namespace remote {

class Injector {
public:
    // Releases every key and button still held.
    virtual ~Injector() = default;
    // Replays one event. x and y are in pixels of a picture of
    // picture_width x picture_height showing the current monitor.
    virtual void inject(const InputEvent& event, uint32_t picture_width, uint32_t picture_height) = 0;
    // The monitor onto which picture coordinates are mapped.
    virtual void set_monitor(const Monitor& monitor) = 0;
    // Releases every held key (ascending usage), then every held button.
    virtual void release_all() = 0;
};

// Makes an injector; null with the error set on failure.
using InjectorFactory = std::function<std::unique_ptr<Injector>(std::string& error)>;

}  // namespace remote
