#include "app/device_book.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <unistd.h>

#include "app/file_write.h"
#include "app/options.h"

namespace remote {

namespace {

// A book of a few hundred lines is some kilobytes; of a bigger file only
// the lines within this many bytes are read.
constexpr size_t kMaxBookFile = 4 << 20;
constexpr char kThumbMagic[4] = {'Q', 'E', 'V', 'T'};
constexpr size_t kThumbHeader = 8;

int64_t wall_clock_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Tabs and line ends would break the line form of the file.
std::string flatten(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// At most kMaxDeviceNameBytes, not ending inside a UTF-8 sequence.
std::string cut_name(const std::string& text) {
    if (text.size() <= kMaxDeviceNameBytes) return text;
    size_t end = kMaxDeviceNameBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return text.substr(0, end);
}

int64_t leading_int64(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t n = 0;
    constexpr int64_t kLimit = INT64_MAX / 10 - 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n < kLimit ? n * 10 + (text[i] - '0') : INT64_MAX;
    return negative ? -n : n;
}

// Takes the column at pos up to the next tab (or the end) and moves pos past
// the tab; false when pos is already past the end of the line.
bool next_column(const std::string& line, size_t& pos, std::string& column) {
    if (pos > line.size()) return false;
    const size_t tab = line.find('\t', pos);
    const size_t end = tab == std::string::npos ? line.size() : tab;
    column = line.substr(pos, end - pos);
    pos = tab == std::string::npos ? line.size() + 1 : tab + 1;
    return true;
}

bool parse_line(const std::string& line, DeviceEntry& e) {
    // Three columns at least: two tabs and something after the second.
    const size_t first = line.find('\t');
    if (first == std::string::npos) return false;
    const size_t second = line.find('\t', first + 1);
    if (second == std::string::npos || second + 1 >= line.size()) return false;
    size_t pos = 0;
    std::string time_text, starred_text;
    next_column(line, pos, e.id);
    next_column(line, pos, time_text);
    next_column(line, pos, starred_text);
    if (!next_column(line, pos, e.host_name)) e.host_name.clear();
    if (!next_column(line, pos, e.custom_name)) e.custom_name.clear();
    // The last column takes the rest of the line.
    const std::string recent_text = pos <= line.size() ? line.substr(pos) : std::string();
    // Entries of a book written by hand or by another program are held to
    // what this one writes: an address and names of bounded length.
    if (e.id.empty() || e.id.size() > kMaxAddressTextBytes) return false;
    e.host_name = cut_name(e.host_name);
    e.custom_name = cut_name(e.custom_name);
    e.last_used = leading_int64(time_text);
    e.starred = starred_text == "1";
    e.recent = recent_text != "0";
    return true;
}

void sort_newest_first(std::vector<DeviceEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DeviceEntry& a, const DeviceEntry& b) { return a.last_used > b.last_used; });
}

void put_u16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

// Local noon of the calendar day of t, keeping that time's daylight-saving flag.
time_t local_noon(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return std::mktime(&tm);
}

}  // namespace

DeviceBook::DeviceBook() : clock_(wall_clock_seconds) {}
DeviceBook::DeviceBook(Clock clock) : clock_(clock ? std::move(clock) : Clock(wall_clock_seconds)) {}

std::vector<DeviceEntry> parse_device_book(const std::string& text) {
    std::vector<DeviceEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        DeviceEntry e;
        if (parse_line(line, e)) entries.push_back(std::move(e));
    }
    sort_newest_first(entries);
    return entries;
}

std::string format_device_book(const std::vector<DeviceEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += e.id;
        out += '\t';
        out += std::to_string(e.last_used);
        out += e.starred ? "\t1\t" : "\t0\t";
        out += flatten(e.host_name);
        out += '\t';
        out += flatten(e.custom_name);
        out += e.recent ? "\t1\n" : "\t0\n";
    }
    return out;
}

void DeviceBook::load(const std::string& folder) {
    path_ = folder + "/devices.tsv";
    entries_.clear();
    read_ = read_own_file(path_, kMaxBookFile, KeepPart::head);
    entries_ = parse_device_book(read_.text);
    read_.text.clear();
}

bool DeviceBook::save() const {
    if (path_.empty()) return false;
    // A book read only in part is kept aside before it is written over.
    if (!set_aside_cut_file(path_, read_)) return false;
    return write_file_atomic(path_, format_device_book(entries_));
}

void DeviceBook::record_connection(const std::string& id, const std::string& host_name) {
    DeviceEntry e;
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const DeviceEntry& x) { return x.id == id; });
    if (found != entries_.end()) {
        e = *found;
        entries_.erase(found);
    }
    e.id = id;
    if (!host_name.empty()) e.host_name = cut_name(host_name);
    e.last_used = clock_();
    e.recent = true;
    entries_.insert(entries_.begin(), std::move(e));

    size_t kept = 0;
    std::erase_if(entries_, [&kept](const DeviceEntry& x) {
        if (!x.recent || x.starred) return false;
        return ++kept > kMaxRecentDevices;
    });
    save();
}

bool DeviceBook::drop_unkept(const std::string& id) {
    return std::erase_if(entries_, [&](const DeviceEntry& x) { return x.id == id && !x.starred && !x.recent; }) > 0;
}

bool DeviceBook::set_starred(const std::string& id, bool on) {
    for (auto& e : entries_)
        if (e.id == id) e.starred = on;
    const bool dropped = drop_unkept(id);
    save();
    return dropped;
}

bool DeviceBook::forget_recent(const std::string& id) {
    for (auto& e : entries_)
        if (e.id == id) e.recent = false;
    const bool dropped = drop_unkept(id);
    save();
    return dropped;
}

void DeviceBook::rename(const std::string& id, const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    const std::string name = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
    for (auto& e : entries_)
        if (e.id == id) e.custom_name = cut_name(name);
    save();
}

bool DeviceBook::remove(const std::string& id) {
    std::erase_if(entries_, [&](const DeviceEntry& x) { return x.id == id; });
    return save();
}

std::string thumbnail_path(const std::string& folder, const std::string& id) {
    std::string name = id;
    bool replaced = false;
    for (char& c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            c = '_';
            replaced = true;
        }
    }
    // Replacing bytes can map two keys to one name ("a.b" and "a:b"): such
    // names carry a hash of the whole key. A name without "-" is the key itself.
    if (replaced) {
        uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
        for (unsigned char c : id) hash = (hash ^ c) * 0x100000001b3ull;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        name += "-";
        name += hex;
    }
    return folder + "/thumbs/" + name + ".bgra";
}

bool save_thumbnail(const std::string& folder, const std::string& id, const std::vector<uint8_t>& pixels, int width,
                    int height) {
    // A picture the reader would refuse is not written: beyond 16 bits its
    // size would not even fit the header.
    if (width <= 0 || height <= 0 || width > kMaxThumbnailWidth || height > kMaxThumbnailHeight) return false;
    if (pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) return false;
    std::string bytes(kThumbMagic, sizeof kThumbMagic);
    put_u16(bytes, static_cast<unsigned>(width));
    put_u16(bytes, static_cast<unsigned>(height));
    bytes.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());
    return write_file_atomic(thumbnail_path(folder, id), bytes);
}

bool load_thumbnail(const std::string& folder, const std::string& id, std::vector<uint8_t>& pixels, int& width,
                    int& height) {
    std::ifstream file(thumbnail_path(folder, id), std::ios::binary);
    if (!file) return false;
    unsigned char header[kThumbHeader];
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return false;
    if (!std::equal(header, header + 4, reinterpret_cast<const unsigned char*>(kThumbMagic))) return false;
    const int w = header[4] | (header[5] << 8);
    const int h = header[6] | (header[7] << 8);
    if (w < 1 || w > kMaxThumbnailWidth || h < 1 || h > kMaxThumbnailHeight) return false;
    std::vector<uint8_t> data(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    if (!file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) return false;
    pixels = std::move(data);
    width = w;
    height = h;
    return true;
}

void delete_thumbnail(const std::string& folder, const std::string& id) {
    ::unlink(thumbnail_path(folder, id).c_str());
}

std::string relative_day_text(int64_t t, int64_t now, const TextTranslator& translate) {
    auto tr = [&translate](const char* text) { return translate ? translate(text) : std::string(text); };
    const time_t tt = static_cast<time_t>(t);
    const double diff = std::difftime(local_noon(static_cast<time_t>(now)), local_noon(tt));
    const long days = static_cast<long>(diff / 86400.0 + 0.5);
    char out[64];
    if (days <= 0) {
        std::tm tm{};
        localtime_r(&tt, &tm);
        std::snprintf(out, sizeof out, tr("today %02d:%02d").c_str(), tm.tm_hour, tm.tm_min);
    } else if (days == 1) {
        std::snprintf(out, sizeof out, "%s", tr("yesterday").c_str());
    } else {
        std::snprintf(out, sizeof out, tr("%ld days ago").c_str(), days);
    }
    return out;
}

std::string relative_day_text(int64_t t, const TextTranslator& translate) {
    return relative_day_text(t, wall_clock_seconds(), translate);
}

}  // namespace remote
