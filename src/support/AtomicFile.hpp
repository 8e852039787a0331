#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Whole-file I/O that a crash cannot leave half done. Every failure is a
// std::filesystem::filesystem_error carrying the platform's errno and the path.
namespace vorne {

// Replaces `target` whole: the bytes go to a hidden temporary file in the same folder, which is
// flushed to disk, renamed over the target, and then the folder itself is flushed so the rename
// survives a power cut. A reader sees the old file or the new one, never a mixture. On failure
// the previous file is left as it was and the temporary file is removed. `permissions` are those of
// a new file before the umask; a file holding a secret passes 0600.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned permissions = 0666);

// Adds `bytes` at the end of `file` (created when missing) with one write to a descriptor opened
// for appending, so a record is never split by another writer and a crash can cut only the last one.
void appendToFile(const std::filesystem::path& file, std::string_view bytes);

// The whole content of `file`; nothing when there is no such file.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file);

} // namespace vorne
