// Stands in for a session window on X: two top-level windows that carry
// this process's id and accept the delete request, the first never shown,
// the second shown. At the first delete request it takes every event that
// has arrived by then, writes "closed shown" / "closed hidden" lines for the
// delete requests among them into the file argv[1] and ends. A client
// message of type QEV_TEST_PING on the shown window is answered by setting
// the property QEV_TEST_PONG on it.
//   session_window_x11 RECORD_FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>
#include <xcb/xcb.h>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
}

xcb_window_t make_window(xcb_connection_t* c, xcb_screen_t* screen, xcb_atom_t pid_atom, xcb_atom_t protocols,
                         xcb_atom_t delete_window) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1, &delete_window);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 65;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t pid_atom = atom(c, "_NET_WM_PID");
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    const xcb_atom_t delete_window = atom(c, "WM_DELETE_WINDOW");
    const xcb_atom_t ping = atom(c, "QEV_TEST_PING");
    const xcb_atom_t pong = atom(c, "QEV_TEST_PONG");
    const xcb_window_t hidden = make_window(c, screen, pid_atom, protocols, delete_window);
    const xcb_window_t shown = make_window(c, screen, pid_atom, protocols, delete_window);
    xcb_map_window(c, shown);
    xcb_flush(c);

    std::string record;
    bool closing = false;
    for (;;) {
        // Once closing, only what has already arrived: a round trip brings
        // every event sent before it.
        if (closing) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_generic_event_t* event = closing ? xcb_poll_for_event(c) : xcb_wait_for_event(c);
        if (!event) break;
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (message->type == protocols && message->data.data32[0] == delete_window) {
                record += message->window == shown ? "closed shown\n" : message->window == hidden ? "closed hidden\n"
                                                                                                   : "closed other\n";
                closing = true;
            } else if (message->type == ping) {
                const uint32_t value = 1;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, shown, pong, XCB_ATOM_CARDINAL, 32, 1, &value);
                xcb_flush(c);
            }
        }
        std::free(event);
    }
    xcb_disconnect(c);
    FILE* file = std::fopen(argv[1], "wb");
    if (!file) return 66;
    std::fwrite(record.data(), 1, record.size(), file);
    return std::fclose(file) == 0 ? 0 : 66;
}
