// Ctrl-C during a command that runs until a time is up (dump, monitor,
// periodic): the command stops, closes its channel and device and exits 0,
// so the provider's log ends its session normally.
#pragma once

namespace qvj::client {

// From now on SIGINT only asks the running command to stop.
void stopOnInterrupt();
bool interrupted();

}  // namespace qvj::client
