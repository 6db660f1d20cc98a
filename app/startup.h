// The steps of qev-connect's start-up that decide something: which folder,
// log and instance a run uses, the one-time take-over of the former
// product's folder, the log's rotation, the main window's title and sizes,
// and how long the main loop waits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace remote {

// This build's tag: a running instance of another build gives way to it.
inline constexpr const char* kBuildTag = "43a854b";

// What the command line says before any option is read: the configuration
// folder and the run mode.
struct StartPlan {
    std::string config_dir;
    bool config_dir_given = false;  // a "--config-dir" with a value after it
    bool agent = false;
    bool session = false;
    // The former product's folder may be taken over: neither a folder nor
    // the agent mode was given.
    bool take_over = false;
    std::string log_path;
    std::string instance_name;  // "qev-connect-agent" or "qev-connect"
};

// The last "--config-dir" that has a value after it chooses the folder;
// else the agent uses agent_folder and everyone else default_folder.
StartPlan plan_start(int argc, char* const argv[], const std::string& default_folder,
                     const std::string& agent_folder);

// The log of a run: FOLDER/public/agent.log for the agent, FOLDER/session.log
// for a session window, else FOLDER/app.log.
std::string log_path(const std::string& folder, bool agent, bool session);

// A log larger than this is set aside at start.
inline constexpr uint64_t kLogRotateBytes = 1024 * 1024;

// The name a log is set aside under: "app.log" becomes "app.log.old".
std::string old_log_path(const std::string& path);

// Sets the log aside (replacing an older one) when it holds more than
// kLogRotateBytes; true when it was renamed.
bool rotate_log(const std::string& path);

// Makes the log's folders (new levels 0700, except the agent's "public"
// folder, which others may read: 0755), rotates the log and reopens standard
// error onto it for appending, unbuffered. Only a regular file of this user
// is taken as the log, without waiting on a FIFO. Nothing is reported: a step
// that fails leaves standard error where it was. True when standard error
// now goes to the log.
bool open_log(const std::string& path, bool public_folder);

// The configuration folder's check before anything in it is read or
// written: when it exists it must be a folder of this user (made 0700 when
// others may use it), and a settings.conf in it that belongs to another user
// (left there while the folder was open) is refused. False with a short
// English text.
bool check_start_folder(const std::string& folder, std::string& error);

// Makes every missing level of a folder with mode 0700; levels that exist
// keep their mode. False with errno set when a level cannot be made.
bool make_folders(const std::string& path);

// The take-over of the former product's folder.
enum class TakeOver {
    nothing,  // no old folder, or the new one exists already
    renamed,
    copied,
    failed,  // error holds the system's text; the old folder is as it was
};
// Moves old_dir to new_dir when old_dir is a folder and new_dir does not
// exist: renamed when possible, else copied recursively (links as links).
// A copy that fails is removed again, so that the next start tries afresh
// instead of taking a half copy for the real folder. rename_fn stands in for
// rename(2) (tests force the copy with it).
using RenameFn = std::function<int(const char*, const char*)>;
TakeOver take_over_folder(const std::string& old_dir, const std::string& new_dir, std::string& error,
                          const RenameFn& rename_fn = {});

// "123 456 789" for nine decimal digits, any other text as it stands.
std::string shown_target(const std::string& connect);
// The main window's title: the target and " - Qev Connect" for a session
// window, else "Qev Connect".
std::string window_title(const std::string& connect, bool session);

struct WindowSize {
    int32_t width = 0;
    int32_t height = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
// --size when both numbers are at least 1, else 900 x 600 (1280 x 800 for a
// session window).
WindowSize window_size(int32_t width, int32_t height, bool session);
// 600 x 500, or 640 x 400 for a session window.
WindowSize minimum_window_size(bool session);

// Whether SDL's video driver shows windows to someone. SDL falls back to
// its invisible "offscreen" driver when no display can be reached; the
// program would then run unseen. That driver, and "dummy", count only when
// they were asked for by name (requested: SDL_VIDEODRIVER, may be null).
bool video_driver_usable(const char* current, const char* requested);

// The main loop's next wait for the kit's time to its next timer: at least
// 1 ms (never spin) and at most 16 ms (timers late by one frame at most).
uint32_t loop_wait_ms(uint32_t kit_next_ms);

}  // namespace remote
