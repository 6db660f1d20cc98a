/*
 * Parses the desktop application's command line in two passes. choose_start first scans every
 * argument, without validating them, for the configuration folder and the agent and session
 * switches. read_options then walks the arguments left to right. It looks value options up in
 * value_option's table and passes their values to apply_value; other arguments go to the --listen
 * branch or apply_flag, so a later option overrides an earlier one.
 */
#include "app/app_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/options.h"

namespace remote {

namespace {

constexpr const char* kPasswordVariable = "QEV_CONNECT_PASSWORD";

// Options that take a value, and where it goes.
enum class ValueOption { none, connect, password, host_password, fps, encoder, server, server_fp, lang, config_dir, size, live_ref };

// Only exact names match, so "--fps=30" is not recognised and ends as an unknown argument.
ValueOption value_option(const std::string& arg) {
    static const struct {
        const char* name;
        ValueOption kind;
    } table[] = {
        {"--connect", ValueOption::connect},   {"--password", ValueOption::password},
        {"--host-password", ValueOption::host_password}, {"--fps", ValueOption::fps},
        {"--encoder", ValueOption::encoder},   {"--server", ValueOption::server},
        {"--server-fp", ValueOption::server_fp}, {"--lang", ValueOption::lang},
        {"--config-dir", ValueOption::config_dir}, {"--size", ValueOption::size},
        {"--live-ref", ValueOption::live_ref},
    };
    for (const auto& entry : table)
        if (arg == entry.name) return entry.kind;
    return ValueOption::none;
}

uint64_t leading_u64(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // One leading '+' is accepted; any other character before the digits gives 0.
    if (i < text.size() && text[i] == '+') ++i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // This checks that value * 10 + digit fits before computing it, so an overlong number
        // saturates at UINT64_MAX instead of wrapping.
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// "%dx%d": each number that reads is set; the first one that does not stops.
void read_size(const std::string& text, RunValues& values) {
    int w = 0, h = 0;
    // "1280x720" sets both values, "1280" or "1280xabc" only the width, and "x720" neither; %d
    // also accepts negative numbers.
    const int got = std::sscanf(text.c_str(), "%dx%d", &w, &h);
    if (got >= 1) values.width = w;
    if (got >= 2) values.height = h;
}

void apply_listen_value(const std::string& value, Options& options, Settings& settings) {
    std::string address, port_text;
    bool has_port = false;
    split_address_port(value, address, port_text, has_port);
    // The address is stored even when no port follows, replacing any earlier --listen address or
    // the one set by --agent.
    options.listen_address = address;
    if (!has_port) return;
    // Out of the port range: refused, never cut to its low 16 bits.
    const int32_t port = leading_int(port_text);
    if (port >= 0 && port <= 65535) settings.port = static_cast<uint16_t>(port);
}

void apply_value(ValueOption kind, const std::string& value, Options& options, Settings& settings, RunValues& values) {
    switch (kind) {
        case ValueOption::connect: options.connect = value; break;
        case ValueOption::password: options.password = value; break;
        case ValueOption::host_password: options.host_password = value; break;
        case ValueOption::fps: settings.fps = leading_int(value); break;
        case ValueOption::encoder: options.encoder = value; break;
        case ValueOption::server: settings.server = value; break;
        case ValueOption::server_fp: settings.server_fp = value; break;
        case ValueOption::lang: values.language = value; break;
        // The folder is taken by choose_start, which runs before the settings are read.
        case ValueOption::config_dir: break;  // chosen before reading
        case ValueOption::size: read_size(value, values); break;
        case ValueOption::live_ref: options.live_ref = leading_u64(value); break;
        case ValueOption::none: break;
    }
}

// Flags without a value; false when arg is none of them.
bool apply_flag(const std::string& arg, Options& options, Settings& settings) {
    if (arg == "--no-direct") settings.direct = false;
    else if (arg == "--unattended") settings.ask_consent = false;
    else if (arg == "--no-clipboard") settings.clipboard = false;
    else if (arg == "--background") options.background = true;
    else if (arg == "--session") options.session = true;
    else if (arg == "--agent") {
        // --agent implies background listening on all addresses; because it assigns
        // listen_address, a --listen address given before it is lost, while one given after it
        // wins.
        options.agent = true;
        options.background = true;
        options.listen = true;
        options.listen_address = "0.0.0.0";
    } else return false;
    return true;
}

}  // namespace

OptionsOutcome read_options(int argc, char* const argv[], Options& options, Settings& settings, RunValues& values,
                            std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help stops reading at once; options before it have already been applied, and those after
        // it are never checked.
        if (arg == "-h" || arg == "--help") {
            print_usage();
            return OptionsOutcome::help;
        }
        // A value option takes the next argument even when it starts with '-', so "--password -x"
        // uses "-x" as the password.
        if (const ValueOption kind = value_option(arg); kind != ValueOption::none) {
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                print_usage();
                return OptionsOutcome::usage;
            }
            const std::string value = argv[++i];
            if ((kind == ValueOption::connect || kind == ValueOption::server) && value.size() > kMaxAddressTextBytes) {
                error = "option " + arg + ": the address is too long";
                print_usage();
                return OptionsOutcome::usage;
            }
            apply_value(kind, value, options, settings, values);
        } else if (arg == "--listen") {
            options.listen = true;
            // The next argument becomes the address only when it does not start with '-'; an empty
            // argument is also taken, because its first character is the terminating zero.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                if (std::strlen(argv[i + 1]) > kMaxAddressTextBytes) {
                    error = "option --listen: the address is too long";
                    print_usage();
                    return OptionsOutcome::usage;
                }
                apply_listen_value(argv[++i], options, settings);
            }
        } else if (!apply_flag(arg, options, settings)) {
            error = "unknown argument: " + arg;
            print_usage();
            return OptionsOutcome::usage;
        }
    }
    return OptionsOutcome::run;
}

StartChoice choose_start(int argc, char* const argv[], const std::string& default_folder) {
    StartChoice choice;
    choice.config_dir = default_folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The last "--config-dir" followed by any argument wins; one standing last is ignored.
        if (arg == "--config-dir" && i + 1 < argc) choice.config_dir = argv[i + 1];
        else if (arg == "--agent") choice.agent = true;
        else if (arg == "--session") choice.session = true;
    }
    return choice;
}

bool apply_session_mode(Options& options) {
    if (options.connect.empty()) return false;
    options.background = false;
    options.agent = false;
    options.listen = false;
    // The memset writes through the pointer getenv returned, before unsetenv removes the entry.
    if (char* value = std::getenv(kPasswordVariable)) {
        if (options.password.empty()) options.password = value;
        // The environment block stays readable in the process's memory (and
        // in /proc) until overwritten.
        std::memset(value, 0, std::strlen(value));
    }
    ::unsetenv(kPasswordVariable);
    return true;
}

std::string connect_command(const std::string& address, const std::string& password) {
    return "connect\n" + address + "\n" + password;
}

std::string start_command(const Options& options) {
    // An address to connect to wins over --background; address "host:1" with password "pw" gives
    // "connect\nhost:1\npw".
    if (!options.connect.empty()) return connect_command(options.connect, options.password);
    return options.background ? "background" : "show";
}

}  // namespace remote
