// SDL's X11 driver loads libdbus (input methods, screen saver), whose global
// allocations stay until dbus_shutdown(), which only the last user in a
// process may call and SDL leaves alone. The leak checker of the sanitizer
// build is told to skip those; every other leak still fails the tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
