// The server's answers to an account request, as the App tests' server
// stand-in sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/frame.h"

namespace remote::ui::test {

// An account answer: linked or not, with the account's e-mail and workspace.
inline std::vector<uint8_t> account_info(bool linked, const std::string& email = "",
                                         const std::string& workspace = "") {
    PayloadWriter w;
    w.put_u8(1).put_string("").put_u8(linked ? 1 : 0).put_string(email).put_string(workspace);
    return w.bytes;
}

}  // namespace remote::ui::test
