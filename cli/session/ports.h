// The adapter ports as the client names them: listed through QVAPI beside
// the provider, by index or channel UID, and which one an open will take.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "channel_info.h"
#include "adapter_library.h"
#include "options.h"

namespace qvj::client {

// The ports QVAPI reports, read through the selection library as the tool
// does, from adapterLibraryFolder; false (and said) when they cannot be
// listed.
bool listPorts(const Options& o, std::vector<ChannelInfo>& ports);
void printPorts(const std::vector<ChannelInfo>& ports, FILE* out);
// One line of that list: the port `index` of "j2534 ports".
void printPort(size_t index, const ChannelInfo& port, FILE* out);

// --device and --listen as PassThruOpen takes them: an index becomes the UID
// that "j2534 ports" prints for it, a UID is upper-cased. Exit code, 0 to go on.
int resolveDevices(Options& o);

// The channel UID `o` opens: a given one, or the port the saved selection
// names (the only port, when it is automatic); empty when that is unknown.
std::string portOpenedBy(const Options& o);

}  // namespace qvj::client
