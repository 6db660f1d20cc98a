// Small helpers the host session's files share.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "transport/connection.h"
#include "transport/frame.h"

namespace remote::host_detail {

// What a connection has carried both ways, as the server link counts it.
inline uint64_t connection_bytes(const Connection& connection) {
    return static_cast<uint64_t>(connection.bytes_sent.load() + connection.bytes_received.load());
}

inline std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

inline void send_bye(Connection& connection, const std::string& reason) {
    connection.send(MessageType::Bye, PayloadWriter().put_string(reason).bytes);
}

}  // namespace remote::host_detail
