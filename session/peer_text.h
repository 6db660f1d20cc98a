// Names and reasons the other side of a session sends (the viewer's name and
// Bye reason to the host; the host's name, its Bye, refusal and waiting
// texts, its encoder and monitor names to the viewer) are shown in windows,
// logged and kept in files: they are cleaned once, as they arrive, so that
// no escape sequence, line break or stray byte of the peer's reaches any of
// them.
#pragma once

#include <cstddef>
#include <string>

namespace remote {

// Longest reason or status text of the other side kept (bytes).
inline constexpr size_t kMaxPeerReasonBytes = 300;

// text as well-formed UTF-8 without control characters: every ill-formed
// sequence becomes one U+FFFD, the control characters (C0, DEL and
// U+0080..U+009F) are left out, and the rest is cut to at most max_bytes at
// a character boundary. Text without control characters and ill-formed
// sequences comes back as it was (cut).
std::string clean_peer_text(const std::string& text, size_t max_bytes);

}  // namespace remote
