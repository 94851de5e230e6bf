// The "bootloader" object of a bench node (sim/README.md, "Reprogramming target").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "bootloader_config.h"

namespace qvsim {

// Throws std::invalid_argument naming the key and the reason.
BootloaderConfig parseBootloader(const nlohmann::json& j, const std::string& where);

}  // namespace qvsim
