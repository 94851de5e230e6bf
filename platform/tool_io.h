// Operating-system services only the configuration tool needs: its standard
// output, registry values outside the provider's own key, and the thread's
// user-interface language.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform.h"

namespace qvj::platform {

// Writes the bytes to the process's standard output handle. True only when the
// handle exists and every byte was written; a broken pipe is a failure, not a signal.
[[nodiscard]] bool writeStandardOutput(std::string_view bytes);

enum class RegistryRoot { CurrentUser, LocalMachine };
enum class RegistryView { Bits64, Bits32 };

// Reads a value below HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE through the chosen
// view, read only. The value name is UTF-8; REG_SZ data comes back as the
// registry holds it (UTF-16LE). `size` is the stored size, also on MoreData.
// POSIX: the folder store, with HKEY_LOCAL_MACHINE beside HKEY_CURRENT_USER and
// the 32-bit view of HKEY_LOCAL_MACHINE\Software under Software\WOW6432Node, as
// Windows redirects it (HKEY_CURRENT_USER\Software is shared by both views).
[[nodiscard]] StoreResult queryRegistryValue(RegistryRoot root, RegistryView view,
                                             std::string_view keyPath, std::string_view valueName,
                                             void* buffer, uint32_t capacity, uint32_t& type,
                                             uint32_t& size);

// Test set-up: writes a value, creating the key; removes a key and what is below it.
[[nodiscard]] StoreResult writeRegistryValue(RegistryRoot root, RegistryView view,
                                             std::string_view keyPath, std::string_view valueName,
                                             uint32_t type, const void* data, uint32_t size);
[[nodiscard]] StoreResult deleteRegistryTree(RegistryRoot root, RegistryView view,
                                             std::string_view keyPath);

// Makes a language (LANGID) the calling thread's user-interface language and
// remembers it: Wine ignores the system setting when it loads resources, so
// resource lookups ask for the remembered one.
void setThreadUiLanguage(uint16_t languageId);
// The language set by setThreadUiLanguage on this thread, if any.
std::optional<uint16_t> chosenThreadUiLanguage();

}  // namespace qvj::platform
