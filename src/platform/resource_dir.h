#pragma once
// The folder that holds the application's shipped resources ("icons/...").
//
// $HALVANE_RESOURCE_DIR when it is set and not empty; otherwise the folder of the
// running executable (the build puts the resources beside it). Thread-safe; reads
// nothing but the environment and /proc/self/exe.

#include "core/result.h"

#include <filesystem>

namespace halvane::platform {

core::Result<std::filesystem::path> resource_dir();

}  // namespace halvane::platform
