#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace qvj::client {
namespace {

std::atomic<bool> stopAsked{false};

// Windows runs it on a thread of its own, POSIX as a signal handler: a lock-free flag serves both.
extern "C" void onInterrupt(int) { stopAsked.store(true); }

}  // namespace

void stopOnInterrupt() { std::signal(SIGINT, onInterrupt); }

bool interrupted() { return stopAsked.load(); }

}  // namespace qvj::client
