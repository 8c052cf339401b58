#pragma once
// The file steps the vault and its backups share: files created 0600 and never through a
// link, written and fsynced before they are renamed into place, and folders fsynced so the
// rename itself is on disk. Each returns errno (0 on success); the callers word the failure.

#include "OstrelPlatform/Bytes.h"

#include <filesystem>
#include <string>

namespace ostrel::vault::files {

// Creates or truncates `path` (mode narrowed to 0600), writes `bytes` and fsyncs it.
int writeNewFile(const std::filesystem::path& path, ByteView bytes);
int syncFolder(const std::filesystem::path& folder);
// Creates a missing folder and its missing parents, 0700; an existing one is left as it is.
void ensureFolder(const std::filesystem::path& folder);
bool exists(const std::filesystem::path& path);   // any item, links not followed

// Logs the technical detail and throws platform::FileError with the sentence.
[[noreturn]] void fail(const std::string& sentence, const std::filesystem::path& path, int error);

} // namespace ostrel::vault::files
