// The device book: the starred devices and recent connections of the desktop
// application, in "devices.tsv" of the configuration folder, and the last
// picture seen of each device in "thumbs/".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/file_write.h"

namespace remote {

struct DeviceEntry {
    std::string id;         // device ID digits or the address as typed
    std::string host_name;  // the computer's own name; may be empty
    int64_t last_used = 0;  // seconds since 1970 (UTC)
    bool starred = false;
    bool recent = false;
    std::string custom_name;  // the user's name for it; may be empty

    bool operator==(const DeviceEntry&) const = default;
};

// Recent entries that are not starred beyond this many are dropped.
inline constexpr size_t kMaxRecentDevices = 30;
// Longest host or custom name kept, in bytes (cut at a character boundary):
// the host name comes from the peer.
inline constexpr size_t kMaxDeviceNameBytes = 256;

class DeviceBook {
public:
    // Seconds since 1970; the wall clock unless a test sets its own.
    using Clock = std::function<int64_t()>;

    DeviceBook();
    explicit DeviceBook(Clock clock);

    // Reads folder + "/devices.tsv" in place of the entries (a missing or
    // unreadable file, or one that is not a regular file of this user, gives
    // an empty book) and sorts them newest first. Of a file over 4 MiB the
    // whole lines within 4 MiB are read.
    void load(const std::string& folder);
    // Writes all entries; false when the book was never loaded or the write
    // failed. A file that load read only in part is first kept as
    // devices.tsv.bad (false when it cannot be).
    bool save() const;

    // After a successful connection: the entry moves to the front, recent,
    // with the time of now and the host name (cut to kMaxDeviceNameBytes)
    // when one is given; the recent entries that are not starred are cut to
    // kMaxRecentDevices. Saves.
    void record_connection(const std::string& id, const std::string& host_name);
    // Star or unstar / leave the recent list; save; true when an entry was
    // dropped (its thumbnail should go too).
    bool set_starred(const std::string& id, bool on);
    bool forget_recent(const std::string& id);
    // The user's name for the device, without blanks at its ends (and cut to
    // kMaxDeviceNameBytes); saves.
    void rename(const std::string& id, const std::string& text);
    // Drops every entry with the id; the save's result.
    bool remove(const std::string& id);

    const std::vector<DeviceEntry>& entries() const { return entries_; }
    const std::string& path() const { return path_; }

private:
    // Drops entries with the id that are neither starred nor recent; true
    // when any went.
    bool drop_unkept(const std::string& id);

    Clock clock_;
    std::string path_;
    std::vector<DeviceEntry> entries_;
    OwnFile read_;  // what load found, without its text
};

// The devices.tsv text of entries, and entries read from such a text
// (sorted newest first, stable).
std::string format_device_book(const std::vector<DeviceEntry>& entries);
std::vector<DeviceEntry> parse_device_book(const std::string& text);

// Thumbnails: "QEVT", width and height (16-bit little-endian), then
// width x height pixels of four bytes (blue, green, red, alpha), top row
// first. Width 1..640, height 1..480.
inline constexpr int kMaxThumbnailWidth = 640;
inline constexpr int kMaxThumbnailHeight = 480;

// folder + "/thumbs/" + the id with every byte that is not an ASCII letter
// or digit replaced by "_" + ".bgra"; when a byte was replaced, "-" and a
// 64-bit hash of the id (16 hex digits) go before ".bgra", so that two ids
// never share a file.
std::string thumbnail_path(const std::string& folder, const std::string& id);
bool save_thumbnail(const std::string& folder, const std::string& id, const std::vector<uint8_t>& pixels, int width,
                    int height);
bool load_thumbnail(const std::string& folder, const std::string& id, std::vector<uint8_t>& pixels, int& width,
                    int& height);
void delete_thumbnail(const std::string& folder, const std::string& id);

// How long ago a device was last used, in calendar days of local time:
// "today HH:MM", "yesterday" or "N days ago". Each template goes through
// translate (the interface's translation) before it is filled in.
using TextTranslator = std::function<std::string(const std::string&)>;
std::string relative_day_text(int64_t t, int64_t now, const TextTranslator& translate = {});
std::string relative_day_text(int64_t t, const TextTranslator& translate = {});

}  // namespace remote
