// Processor time of this process, for figures that compare what a piece of
// work costs.
#pragma once

namespace qvj::platform {

// User and system time this process has used, in seconds.
double processCpuSeconds();

}  // namespace qvj::platform
