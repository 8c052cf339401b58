#pragma once
// URL-safe base64 without padding, the form of every binary value the client sends to the
// hosted backend (PKCE values, WebAuthn fields). Reading accepts missing padding.

#include "OstrelPlatform/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::data::Base64Url {

std::string encode(ByteView bytes);
// Nothing when the text is not base64url (after the padding it lacks is put back).
std::optional<Bytes> decode(std::string_view text);

} // namespace ostrel::data::Base64Url
