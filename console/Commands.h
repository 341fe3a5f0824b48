#pragma once

#include "console/Console.h"

namespace mivel {

class Requests;

// The node's console commands. Each is an adapter over one request: it reads the arguments as
// typed and prints the answer in lines that scripts read (a header naming the columns, one row
// each, a count line); a refused request prints its message and fails the line.

// search, unsearch, searches, keys.
void registerSearchCommands(Console& console, Requests& requests);
// download, link, downloads, cache, tasks, decode, remove, purge.
void registerTransferCommands(Console& console, Requests& requests);
// config, set.
void registerSettingsCommands(Console& console, Requests& requests);
// nodes, self, status, traffic, connect, and the node list commands below.
void registerMeshCommands(Console& console, Requests& requests);
// import, export.
void registerNodeListCommands(Console& console, Requests& requests);
// upnp.
void registerUpnpCommand(Console& console, Requests& requests);

// Every command above.
void registerNodeCommands(Console& console, Requests& requests);

}  // namespace mivel
