// Fixed texts that feed the cryptography. They are part of what two
// installations must agree on, so they never change once released.
#pragma once

#include <string_view>

namespace remote::labels {

// Personalisation of the process-wide CTR-DRBG.
inline constexpr std::string_view kRandomPersonalisation = "qev-connect";
// Serial number of this computer's certificate (SHA-256 over this label and the machine string).
inline constexpr std::string_view kSerialLabel = "qev-connect serial v1\n";
// Statement signed by a superseded identity to hand its registration to the new one.
inline constexpr std::string_view kRekeyLabel = "qev-connect rekey v1\n";
// Key-confirmation tags after the password exchange, one per role.
inline constexpr std::string_view kViewerConfirmLabel = "qev-connect viewer confirm";
inline constexpr std::string_view kHostConfirmLabel = "qev-connect host confirm";

static_assert(kRandomPersonalisation.size() == 11);
static_assert(kSerialLabel.size() == 22 && kSerialLabel.back() == '\n');
static_assert(kRekeyLabel.size() == 21 && kRekeyLabel.back() == '\n');
static_assert(kViewerConfirmLabel.size() == 26);
static_assert(kHostConfirmLabel.size() == 24);

}  // namespace remote::labels
