#pragma once

#include "ui/Console.h"

namespace mivel {

class ConsoleUserInterfaceTask;

// The console commands of the settings: config and set.
void registerSettingsCommands(Console& console, ConsoleUserInterfaceTask& ui);

}  // namespace mivel
