/*
 * Registers the mesh commands on the console: nodes, self, status, traffic and connect here, plus
 * the node-list commands (import, export) and upnp. Each command is a lambda that holds the
 * Requests by reference, so the Requests must outlive the console. Most listings share one layout:
 * a tab-separated header, one row per item, then a count line. Bad arguments throw CommandFailed
 * with the usage; the console reports it.
 */
#include <string>
#include <vector>

#include "console/Commands.h"
#include "protocol/CommandCounts.h"
#include "ui/NodeList.h"
#include "ui/Requests.h"
#include "ui/TextFormat.h"

namespace mivel {

void registerMeshCommands(Console& console, Requests& requests) {
  console.add(
      "nodes",
      "nodes                links and known nodes: type, address, speed, rate, age, keywords",
      [&requests](const Console::Arguments&, std::ostream& out) {
        // Counts the rows that are links, so that the waiting ones can be told apart in the
        // closing line.
        size_t links = 0;
        std::vector<NodeRow> rows = requests.nodes();
        out << "type\taddress\tspeed\trate\ttime\tgroup1\tgroup2\tgroup3\n";
        for (const NodeRow& row : rows) {
          // Any type other than WAIT counts as a link. Example: rows UP, DOWN, WAIT, WAIT give
          // links 2, and the last line reads "2 links, 2 waiting".
          if (row.type != "WAIT") ++links;
          out << nodeRowText(row) << "\n";
        }
        // rows.size() - links cannot wrap, since links counts a subset of the rows.
        out << countText(links, "link", "links") << ", " << rows.size() - links << " waiting\n";
      },
      "  UP: links this node opened; DOWN: links others opened to it; UL, DL: transfer links in\n"
      "  and out; WAIT: nodes known without a link. Speed and rate are KB/s, time the link's\n"
      "  age (minutes:seconds), then the node's three group keywords.");
  console.add(
      "self", "self                 this node's node address string, and the address it encodes",
      [&requests](const Console::Arguments&, std::ostream& out) {
        const SelfAddress self = requests.self();
        out << self.text << "\t" << self.endpoint.toString() << "\n";
        // externalText is dereferenced under the same test, so it must hold a value whenever
        // external does.
        if (self.external) {
          out << *self.externalText << "\t" << self.external->toString()
              << "\tmapped on the gateway: for nodes outside the local network\n";
        }
      },
      "  Hand the string to others: a line of their Noderef.txt, or their connect command.\n"
      "  While the port is mapped on the gateway (upnp), a second line gives the gateway's\n"
      "  external address, which nodes outside the local network use.");
  console.add(
      "status", "status               counts of known nodes, keys and links",
      [&requests](const Console::Arguments&, std::ostream& out) {
        const StatusSummary status = requests.status();
        out << "nodes: " << status.nodes << "\tkeys: " << status.keys
            << "\tupstream: " << status.upstream << "\tdownstream: " << status.downstream
            << "\ttransfer in: " << status.transfersIn
            << "\ttransfer out: " << status.transfersOut
            << "\texternal: " << (status.external.empty() ? "-" : status.external) << "\n";
      });
  console.add(
      "traffic", "traffic              commands sent and received on all links since start",
      [](const Console::Arguments&, std::ostream& out) {
        // Sums the commands sent only; received ones appear per row but not in the total.
        uint64_t total = 0;
        size_t codes = 0;
        out << "code\tsent\tsent bytes\treceived\treceived bytes\n";
        // The loop variable is an int, not uint8_t: a uint8_t could never reach 256, so the loop
        // would never end. Each value is narrowed to a byte before the counters are read.
        for (int code = 0; code < 256; ++code) {
          const auto c = static_cast<uint8_t>(code);
          const uint64_t sent = commandCounts::sent(c);
          const uint64_t received = commandCounts::received(c);
          // Only codes seen in either direction get a row.
          if (sent == 0 && received == 0) continue;
          out << code << "\t" << sent << "\t" << commandCounts::sentBytes(c) << "\t" << received
              << "\t" << commandCounts::receivedBytes(c) << "\n";
          // Example: code 3 sent 2 and received 5, and code 9 sent 1 and received 0. That gives
          // two rows and the line "2 codes, 3 commands".
          total += sent;
          ++codes;
        }
        out << countText(codes, "code", "codes") << ", " << countText(total, "command", "commands")
            << "\n";
      },
      "  Bytes are whole frames (length, code and payload, as enciphered on the wire); the\n"
      "  handshake's opening bytes are not counted.");
  // The request does the work: it names the node and wakes the link task.
  console.add(
      "connect", "connect NODE         link to a node (IP:PORT or a node address string) now",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        // Exactly one argument; the request itself parses it as IP:PORT or as a node address
        // string.
        if (args.size() != 1) {
          throw CommandFailed("usage: connect IP:PORT (or a node address string)");
        }
        const InternetAddress address = requests.connect(args[0]);
        // Prints the InternetAddress the request returns, so a node address string is echoed as
        // the address it names.
        out << "connecting to " << address.toString() << "\n";
      },
      "  The node joins the known nodes with the best score and the link task tries it at once;\n"
      "  nodes shows the link once it is made.");
  // Import, export and upnp are registered as part of the mesh commands; their own functions also
  // allow registering them alone.
  registerNodeListCommands(console, requests);
  registerUpnpCommand(console, requests);
}

void registerUpnpCommand(Console& console, Requests& requests) {
  console.add(
      "upnp", "upnp [map|unmap]     the port mapping on the local internet gateway (UPnP)",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        // Accepts no argument, or exactly one that is "map" or "unmap". "upnp remap" and "upnp map
        // now" both fail with the usage.
        if (args.size() > 1 || (args.size() == 1 && args[0] != "map" && args[0] != "unmap")) {
          throw CommandFailed("usage: upnp [map|unmap]");
        }
        // Without an argument, only the current mapping state is read and printed; nothing is
        // asked of the gateway.
        if (args.empty()) {
          out << "upnp: " << requests.upnp().text() << "\n";
          return;
        }
        const PortMappingOutcome outcome =
            args[0] == "map" ? requests.upnpMap() : requests.upnpUnmap();
        // The port is read from the upnp state after the request has run, together with its
        // outcome.
        out << outcomeLine(outcome, requests.upnp().port) << "\n";
      },
      "  upnp tells whether the listening port is mapped on the gateway and the address nodes\n"
      "  outside reach this node at. upnp map asks the gateway now and keeps the mapping for\n"
      "  this run (renewed before its lease of an hour ends, removed at the stop); upnp unmap\n"
      "  removes it. The setting upnp (set upnp on) maps the port at every start.");
}

void registerNodeListCommands(Console& console, Requests& requests) {
  console.add(
      "import",
      "import SOURCE        add the nodes of a node list: a file, file: URI or web address",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        // Exactly one source; a file name with blanks must arrive as one argument.
        if (args.size() != 1) throw CommandFailed("usage: import FILE (or a file: URI, or URL)");
        const ImportCount count = requests.importNodes(args[0]);
        // The source is echoed through printableText, as a name from the user may hold characters
        // that cannot be shown.
        out << "imported " << printableText(args[0]) << ": " << importCountText(count) << "\n";
      },
      "  The list is read as Noderef.txt is: one node a line (a node address string or\n"
      "  IP:PORT), \"#\" starts a comment. An http:// or https:// address is fetched (at most\n"
      "  1 MiB, 10 s, 3 redirects; https certificates are checked). Nodes not known yet join\n"
      "  the known nodes, and the link task tries them as it tries the others.");
  console.add(
      "export", "export [FILE]        the nodes linked lately, best first, as a node list",
      [&requests](const Console::Arguments& args, std::ostream& out) {
        if (args.size() > 1) throw CommandFailed("usage: export [FILE]");
        // Without a file, the list goes to out and ends with a "# N nodes" line. Since "#" starts
        // a comment for import, the output can be read back as a node list.
        if (args.empty()) {
          const std::vector<InternetAddress> nodes = requests.exportNodes();
          out << nodeListText(nodes) << "# " << countText(nodes.size(), "node", "nodes") << "\n";
          return;
        }
        // With a file, the request writes the list itself; only the count and the name are
        // reported.
        const std::vector<InternetAddress> nodes = requests.exportNodes(args[0]);
        out << "wrote " << countText(nodes.size(), "node", "nodes") << " to "
            << printableText(args[0]) << "\n";
      },
      "  At most 200 nodes this node has a mesh link with, or had one with in the last hour,\n"
      "  as node address strings: a list that import (here or on another node) and Noderef.txt\n"
      "  read. The file is replaced as a whole. It tells whoever reads it which nodes this node\n"
      "  knows.");
}

}  // namespace mivel
