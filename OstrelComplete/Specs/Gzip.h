#pragma once
// Unpacks one gzip member (RFC 1952): the header with its optional fields, then the body as
// raw DEFLATE (RFC 1951). The trailer's CRC-32 and size are not checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::complete::Gzip {

std::optional<std::string> unpack(std::string_view bytes);

} // namespace ostrel::complete::Gzip
