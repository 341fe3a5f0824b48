#pragma once

#include "ui/Console.h"

namespace mivel {

class ConsoleUserInterfaceTask;

// The console commands of sharing and downloading: download, downloads, cache, tasks, decode,
// remove and purge.
void registerTransferCommands(Console& console, ConsoleUserInterfaceTask& ui);

}  // namespace mivel
