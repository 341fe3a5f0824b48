#pragma once

#include <QString>
#include <cstddef>
#include <string>

namespace mivel {

class Configuration;
class NodeTable;

// The file a node list is fetched from: a path as typed, or a "file:" URI. Other schemes are
// refused (Exception): the window never waits on the network for it.
std::string nodeListPath(const QString& text);

// Adds the nodes of a node list file (one node address string a line) that the table does not
// know yet, leaving out this node itself; returns how many were added. Throws Exception when
// the file cannot be read.
size_t importNodeList(NodeTable& table, const Configuration& configuration,
                      const std::string& path);

}  // namespace mivel
