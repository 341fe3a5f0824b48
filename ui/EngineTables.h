#pragma once

#include <memory>

namespace mivel {

class Configuration;
class Environment;
class SemaphoreResource;

// The engine's tables are built and closed here, at the end of the stack that knows every
// table's class; the environment only holds them.

// Builds every table into the environment, each with its numbered lock, and makes the node's
// folders (upload, download, cache) that are missing.
void buildEngineTables(Environment& environment, SemaphoreResource& locks,
                       std::shared_ptr<Configuration> configuration);
// Stops every worker and closes every table (each link is told NyClose), then lets go of them;
// the environment holds no table afterwards. A second call does nothing.
void closeEngineTables(Environment& environment);

}  // namespace mivel
