#pragma once
// Where the hosted backend is and which publishable key opens it, read once at start from
// "supabase.json". The address is kept without a trailing "/" so paths beginning "/" can be
// appended to it. The same file names the product's web site (its host name, "site"): the
// one place every link to the site, the passkeys' relying party and the update check read.

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::data {

struct SupabaseConfig {
    // A name that resolves nowhere, for a configuration that names no site.
    static constexpr std::string_view defaultSite = "ostrel.invalid";

    std::string url;
    std::string publishableKey;
    std::string site = std::string(defaultSite);   // a bare host name, lower case

    SupabaseConfig() = default;
    // Removes exactly one trailing "/" from `url`.
    SupabaseConfig(std::string url, std::string publishableKey);

    // Reads the file at `path`, which names where the person's sign-in goes: only a regular file
    // of at most MaxFileBytes that belongs to this account (or the system), in a folder that
    // does too, and that no other account can change (platform::Files::readOwnText); a refusal
    // is a platform::FileError whose sentence says why. A read failure (platform::FileError)
    // and a parse failure (JSONValue::ParseError) pass through; an object without text members "url" and
    // "publishableKey", or whose address is neither https nor http on a loopback address,
    // fails with JSONValue::ParseError. Every trailing "/" of the address is removed. An
    // optional text member "site" must be a bare host name (letters, digits and "-" in
    // dot-separated labels), else the file is refused the same way.
    static SupabaseConfig load(const std::filesystem::path& path);
    static constexpr size_t MaxFileBytes = 64 * 1024;

    // "https://" and the site's host name.
    std::string siteOrigin() const { return "https://" + site; }
    static bool isHostName(std::string_view text);

    // True for an https address, and for an http one whose host is a loopback address
    // (127.0.0.0/8, ::1, localhost): nothing else may carry the person's tokens.
    static bool isAllowedAddress(std::string_view url);

    bool operator==(const SupabaseConfig&) const = default;
};

} // namespace ostrel::data
