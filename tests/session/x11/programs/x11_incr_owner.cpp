// A clipboard owner for the clipboard tests that answers every UTF-8
// request with an INCR transfer: it announces one size and may send fewer
// bytes, in 4000-byte chunks, before the empty chunk that ends the transfer.
//
//   x11_incr_owner DISPLAY ANNOUNCED SENT
//
// Prints "owner" once it owns CLIPBOARD and "sent" after each finished
// transfer; ends when another client takes the clipboard. The bytes sent are
// the letters a to z, over and over.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

struct Transfer {
    Window requestor = 0;
    Atom property = 0;
    size_t offset = 0;
    bool active = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: x11_incr_owner DISPLAY ANNOUNCED SENT\n");
        return 2;
    }
    const long announced = std::atol(argv[2]);
    const size_t sent = static_cast<size_t>(std::atol(argv[3]));
    Display* display = XOpenDisplay(argv[1]);
    if (!display) return 1;
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    if (XGetSelectionOwner(display, clipboard) != window) return 1;
    std::printf("owner\n");
    std::fflush(stdout);

    std::string data(sent, '\0');
    for (size_t i = 0; i < sent; ++i) data[i] = static_cast<char>('a' + i % 26);
    Transfer transfer;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear) break;
        if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            reply.xselection.property = None;
            if (request.target == utf8 && request.property != None && !transfer.active) {
                XSelectInput(display, request.requestor, PropertyChangeMask);
                XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&announced), 1);
                transfer = Transfer{request.requestor, request.property, 0, true};
                reply.xselection.property = request.property;
            }
            XSendEvent(display, request.requestor, False, NoEventMask, &reply);
            XFlush(display);
        } else if (event.type == PropertyNotify && transfer.active && event.xproperty.window == transfer.requestor &&
                   event.xproperty.atom == transfer.property && event.xproperty.state == PropertyDelete) {
            // The requestor took the last value: send the next chunk.
            const size_t size = std::min<size_t>(4000, data.size() - transfer.offset);
            XChangeProperty(display, transfer.requestor, transfer.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data() + transfer.offset),
                            static_cast<int>(size));
            transfer.offset += size;
            if (size == 0) {
                XSelectInput(display, transfer.requestor, NoEventMask);
                transfer.active = false;
                XSync(display, False);
                std::printf("sent\n");
                std::fflush(stdout);
            } else {
                XFlush(display);
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
