/*
 * Converts usage figures between the binary AccountInfo payload, read by read_account_info, and a
 * tab-separated text written by format_usage and read back by parse_usage. The per-day and
 * per-session lists sit inside that text as ';'-separated entries. Numbers in text are read
 * leniently: out-of-range values saturate rather than fail. Text fields have their separators
 * blanked on output so the field count survives a round trip. The flags present, has_device and
 * has_details decide which groups of fields exist in either form. query_account sends one
 * AccountQuery and hands its reply to read_account_info.
 */
#include "link/account.h"

#include <limits>

#include "transport/frame.h"

namespace remote {

namespace {

// Leading decimal digits (after an optional "-" for signed fields), stopping
// at the first other character; values beyond the type's range saturate.
uint64_t read_unsigned(const std::string& text) {
    uint64_t value = 0;
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    for (char c : text) {
        // An empty text, or one starting with a non-digit (including '+'), reads as 0.
        if (c < '0' || c > '9') break;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Checks before multiplying so the result cannot wrap. With limit 18446744073709551615, a
        // value of 1844674407370955161 followed by 6 gives (limit - 6) / 10 = 1844674407370955160,
        // which is below the value, so the limit is returned; followed by 5 it lands exactly on
        // the limit.
        if (value > (limit - digit) / 10) return limit;
        value = value * 10 + digit;
    }
    return value;
}

int32_t read_signed(const std::string& text) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = read_unsigned(negative ? text.substr(1) : text);
    if (negative) {
        // The negative range reaches one further than the positive: "-2147483648" gives magnitude
        // 2^31, which negates through int64_t to INT32_MIN, while larger magnitudes clamp to it. A
        // lone "-" reads as 0.
        if (magnitude > uint64_t{1} << 31) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    }
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(magnitude);
}

// Works on its own copy: every character listed in chars becomes a blank, so the field can no
// longer contain a separator it would be split at.
std::string replace_chars(std::string text, const char* chars) {
    for (char& c : text) {
        for (const char* p = chars; *p; ++p) {
            if (c == *p) c = ' ';
        }
    }
    return text;
}

// Reinterprets the 32-bit wire value as two's complement, so 0xFFFFFFFF reads as -1.
int32_t get_i32(PayloadReader& reader) { return static_cast<int32_t>(reader.get_u32()); }

}  // namespace

// An empty text yields no pieces; otherwise there is one more piece than separators, empty pieces
// included. For example, "a;;b" gives "a", "", "b", and "a;" gives "a", "".
std::vector<std::string> split_fields(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Two days give "60,30,1000,500;0,0,0,0". An empty list gives an empty text, which
// parse_usage_lists reads back as no days.
std::string format_daily_list(const std::vector<UsageDay>& days) {
    std::string text;
    for (size_t i = 0; i < days.size(); ++i) {
        if (i) text += ';';
        text += std::to_string(days[i].server_seconds) + "," + std::to_string(days[i].local_seconds) + "," +
                std::to_string(days[i].server_bytes) + "," + std::to_string(days[i].local_bytes);
    }
    return text;
}

std::string format_session_list(const std::vector<UsageSession>& sessions) {
    std::string text;
    for (size_t i = 0; i < sessions.size(); ++i) {
        const UsageSession& s = sessions[i];
        if (i) text += ';';
        // Only the name is blanked of separators; the direction always takes exactly one
        // character.
        text += s.peer + "|" + replace_chars(s.name, "\r\n\t;|") + "|" + std::string(1, s.direction) + "|" +
                std::to_string(s.seconds) + "|" + std::to_string(s.server_bytes) + "|" +
                std::to_string(s.local_bytes);
    }
    return text;
}

void parse_usage_lists(const std::string& days, const std::string& sessions, Usage& usage) {
    // Both lists are cleared first, so a call replaces them even when every entry is rejected.
    usage.days.clear();
    usage.sessions.clear();
    for (const std::string& piece : split_fields(days, ';')) {
        std::vector<std::string> f = split_fields(piece, ',');
        // A malformed entry is skipped without failing the list. Once a cap is reached every
        // further entry is dropped, e.g. the 63rd well-formed day.
        if (f.size() != 4 || usage.days.size() >= kMaxUsageDays) continue;
        usage.days.push_back({read_signed(f[0]), read_signed(f[1]), read_unsigned(f[2]), read_unsigned(f[3])});
    }
    for (const std::string& piece : split_fields(sessions, ';')) {
        std::vector<std::string> f = split_fields(piece, '|');
        if (f.size() != 6 || usage.sessions.size() >= kMaxUsageSessions) continue;
        UsageSession s;
        s.peer = f[0];
        s.name = f[1];
        // An empty direction falls back to 'o'; a longer one keeps only its first character.
        s.direction = f[2].empty() ? 'o' : f[2][0];
        s.seconds = read_signed(f[3]);
        s.server_bytes = read_unsigned(f[4]);
        s.local_bytes = read_unsigned(f[5]);
        usage.sessions.push_back(std::move(s));
    }
}

std::string format_usage(const Usage& u) {
    if (!u.present) return "";
    // The texts lose tabs and line breaks so the record keeps its field count.
    std::vector<std::string> f = {replace_chars(u.reserved_text_0, "\t\r\n"),
                                  replace_chars(u.reserved_text_1, "\t\r\n"),
                                  std::to_string(u.reserved_2),
                                  std::to_string(u.account_seconds_today),
                                  std::to_string(u.reserved_4),
                                  std::to_string(u.account_server_bytes_today),
                                  std::to_string(u.reserved_6)};
    // Gives 7 fields for the base and 13 with device figures. Details make 30 (13 + 8 + 8
    // placeholder zeros + 1 empty field), and parse_usage ignores everything past field 20.
    // has_details without has_device writes only the base 7.
    if (u.has_device) {
        for (const std::string& v :
             {std::to_string(u.today_seconds), std::to_string(u.today_server_bytes),
              std::to_string(u.today_local_bytes), std::to_string(u.month_seconds),
              std::to_string(u.month_server_bytes), std::to_string(u.month_local_bytes)})
            f.push_back(v);
        if (u.has_details) {
            for (const std::string& v :
                 {std::to_string(u.week_seconds), std::to_string(u.week_server_bytes),
                  std::to_string(u.week_local_bytes), std::to_string(u.sessions_today),
                  std::to_string(u.sessions_week), std::to_string(u.sessions_month),
                  format_daily_list(u.days), format_session_list(u.sessions)})
                f.push_back(v);
            for (int i = 0; i < 8; ++i) f.push_back("0");
            f.push_back("");
        }
    }
    std::string text;
    for (size_t i = 0; i < f.size(); ++i) {
        if (i) text += '\t';
        text += f[i];
    }
    return text;
}

bool parse_usage(const std::string& text, Usage& usage) {
    std::vector<std::string> f = split_fields(text, '\t');
    // An empty text would give no pieces; the single empty field makes n = 1, which the count
    // check rejects.
    if (text.empty()) f.push_back("");
    size_t n = f.size();
    // Only counts 7, 13, 21, 27 and 30 are records. The second text must be non-empty, the same
    // rule read_account_info uses for a present record.
    if ((n != 7 && n != 13 && n != 21 && n != 27 && n != 30) || f[1].empty()) return false;
    Usage u;
    u.present = true;
    u.reserved_text_0 = f[0];
    u.reserved_text_1 = f[1];
    u.reserved_2 = read_signed(f[2]);
    u.account_seconds_today = read_signed(f[3]);
    u.reserved_4 = read_signed(f[4]);
    u.account_server_bytes_today = read_unsigned(f[5]);
    u.reserved_6 = read_unsigned(f[6]);
    if (n >= 13) {
        u.has_device = true;
        u.today_seconds = read_signed(f[7]);
        u.today_server_bytes = read_unsigned(f[8]);
        u.today_local_bytes = read_unsigned(f[9]);
        u.month_seconds = read_signed(f[10]);
        u.month_server_bytes = read_unsigned(f[11]);
        u.month_local_bytes = read_unsigned(f[12]);
    }
    if (n > 20) {
        u.has_details = true;
        u.week_seconds = read_signed(f[13]);
        u.week_server_bytes = read_unsigned(f[14]);
        u.week_local_bytes = read_unsigned(f[15]);
        u.sessions_today = read_signed(f[16]);
        u.sessions_week = read_signed(f[17]);
        u.sessions_month = read_signed(f[18]);
        parse_usage_lists(f[19], f[20], u);
    }
    usage = std::move(u);
    return true;
}

// The fixed part (status byte, server error, linked flag, email, workspace) must read completely.
// The usage block after it is optional, and each of its groups is kept only when read in full.
bool read_account_info(const std::vector<uint8_t>& payload, AccountStatus& status, std::string& error) {
    PayloadReader reader(payload);
    uint8_t ok = reader.get_u8();
    std::string server_error = reader.get_string();
    status.linked = reader.get_u8() != 0;
    status.email = reader.get_string();
    status.workspace = reader.get_string();
    if (!reader.ok) {
        error = "bad reply from the server";
        return false;
    }
    if (reader.remaining() > 0) {
        Usage u;
        u.reserved_text_0 = reader.get_string();
        u.reserved_text_1 = reader.get_string();
        u.reserved_2 = get_i32(reader);
        u.account_seconds_today = get_i32(reader);
        u.reserved_4 = get_i32(reader);
        u.account_server_bytes_today = reader.get_u64();
        u.reserved_6 = reader.get_u64();
        u.present = reader.ok && !u.reserved_text_1.empty();
        if (u.present && reader.remaining() > 0) {
            u.today_seconds = get_i32(reader);
            u.today_server_bytes = reader.get_u64();
            u.today_local_bytes = reader.get_u64();
            u.month_seconds = get_i32(reader);
            u.month_server_bytes = reader.get_u64();
            u.month_local_bytes = reader.get_u64();
            if (reader.ok) {
                u.has_device = true;
            } else {
                // A truncated device group is zeroed and has_device stays false, which also keeps
                // the details group below from being read.
                u.today_seconds = u.month_seconds = 0;
                u.today_server_bytes = u.today_local_bytes = u.month_server_bytes = u.month_local_bytes = 0;
            }
        }
        if (u.has_device && reader.remaining() > 0) {
            u.week_seconds = get_i32(reader);
            u.week_server_bytes = reader.get_u64();
            u.week_local_bytes = reader.get_u64();
            u.sessions_today = get_i32(reader);
            u.sessions_week = get_i32(reader);
            u.sessions_month = get_i32(reader);
            std::string days = reader.get_string();
            std::string sessions = reader.get_string();
            if (reader.ok) {
                u.has_details = true;
                parse_usage_lists(days, sessions, u);
            } else {
                u.week_seconds = u.sessions_today = u.sessions_week = u.sessions_month = 0;
                u.week_server_bytes = u.week_local_bytes = 0;
            }
        }
        // When no usage block is present, the caller's status.usage is left as it was.
        if (u.present) status.usage = std::move(u);
    }
    // linked, email and workspace are filled in even when the server reports failure; only the
    // return value and error tell the two apart.
    if (ok != 0) return true;
    error = server_error;
    return false;
}

// Sends one AccountQuery whose single payload byte is 1 to leave and 0 otherwise, expecting an
// AccountInfo reply. A failed request returns server_request's error.
bool query_account(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity, bool leave,
                   AccountStatus& status, std::string& error) {
    Message reply;
    if (!server_request(server, identity, MessageType::AccountQuery, {static_cast<uint8_t>(leave ? 1 : 0)},
                        MessageType::AccountInfo, reply, error)) {
        return false;
    }
    return read_account_info(reply.payload, status, error);
}

}  // namespace remote
