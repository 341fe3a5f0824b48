// Writes the seed corpus of every target: valid encodings of what each reads, in the input
// format of the target, one file per seed under OUTPUT/<target>/.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "FuzzTarget.h"
#include "WebInput.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "protocol/NyNodeAddress.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace fs = std::filesystem;
using namespace mivel;
using mivel::fuzz::InputWriter;

namespace {

using Corpus = std::map<std::string, std::vector<Bytes>>;

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in order into one buffer; an empty list gives an empty buffer.
Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A stream cut into slices of at most `slice` bytes, as the pump target reads it.
Bytes sliced(uint8_t mode, const Bytes& stream, size_t slice) {
  // The mode byte comes first, then each slice through shortBytes. A 15-byte stream with slice 7
  // gives slices of 7, 7 and 1 bytes, the last being whatever is left. An empty stream gives only
  // the mode byte. `slice` must be above zero, or `at` never advances.
  InputWriter w;
  w.byte(mode);
  for (size_t at = 0; at < stream.size(); at += slice) {
    size_t n = std::min(slice, stream.size() - at);
    w.shortBytes(std::span(stream).subspan(at, n));
  }
  return w.data();
}

// Reads the whole file as raw bytes, so that seeds carry exactly what the writer put on disk.
Bytes fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void commandSeeds(Corpus& corpus) {
  // Each sample frame becomes a seed of its own, moved out of the returned vector.
  for (Bytes& frame : fuzz::sampleFrames()) corpus["command"].push_back(std::move(frame));
}

void pumpSeeds(Corpus& corpus) {
  // Every sample frame joined into one stream, so that the slicing below cuts across frame
  // boundaries.
  const Bytes all = concat(fuzz::sampleFrames());
  for (uint8_t mode : {0, 1}) {
    // Two modes times three slice sizes give six seeds; slice 1 hands the stream over a byte at a
    // time.
    for (size_t slice : {1, 7, 255}) corpus["pump"].push_back(sliced(mode, all, slice));
  }
  std::vector<Bytes> negotiation;
  // The first sample of command classes 1, 2 and 3, joined and sent under mode 2.
  for (uint8_t code : {1, 2, 3}) negotiation.push_back(fuzz::commandClass(code)->samples()[0]);
  corpus["pump"].push_back(sliced(2, concat(negotiation), 255));
  // A frame of code 31 with an empty payload, cut into 3-byte slices.
  corpus["pump"].push_back(sliced(0, fuzz::frameOf(31, {}), 3));
}

void nodeAddressSeeds(Corpus& corpus) {
  NyNodeAddress converter;
  std::string file;
  for (auto address : {InternetAddress(0x7F000001, 4001), InternetAddress(0xC0000207, 7743),
                       InternetAddress(0, 0)}) {
    // Each encoded address is a mode-0 seed on its own and also a line of the mode-1 file.
    const std::string text = converter.encode(address);
    corpus["node_address"].push_back(InputWriter().byte(0).text(text).data());
    file += text + "\r\n";
  }
  // Two lines with bare line feeds that are not encoded addresses follow the CRLF lines, so the
  // mode-1 seed mixes good and bad lines.
  file += "not an address\n@00\n";
  corpus["node_address"].push_back(InputWriter().byte(1).text(file).data());
}

void settingsSeeds(Corpus& corpus, const fs::path& scratch) {
  const std::string settings = (scratch / "mivel.stt").string();
  // A default Configuration is saved through the real writer, so the seed matches the current file
  // format.
  saveSettings(Configuration(), settings);
  corpus["settings"].push_back(InputWriter().byte(1).bytes(fileBytes(settings)).data());
  // The same file under two mode bytes; in SettingsFuzz, mode 1 loads it as settings and mode 0
  // reads it as a plain tree.
  corpus["settings"].push_back(InputWriter().byte(0).bytes(fileBytes(settings)).data());
  // Hand-written edge cases: a doubled quote inside a quoted value, a trailing comment, a line
  // with no name, a colon in place of '=', and a tab-indented value that is only a comment sign.
  corpus["settings"].push_back(
      InputWriter().byte(0).text("a = 'x''y'\r\nb = 1 # note\r\n= 5\r\nx: y\r\n\tc = #\r\n").data());

  const std::string list = (scratch / "download.stt").string();
  // The second name has leading and trailing blanks, a quote and a '#', which the writer must keep
  // through a read-back.
  writeDownloadRecords({{Bytes(16, 0x01), 1048576, "example.bin"},
                        {Bytes(16, 0xAB), 150000, " 'quoted # name' "}},
                       list);
  // Mode 2, which SettingsFuzz reads as a download list.
  corpus["settings"].push_back(InputWriter().byte(2).bytes(fileBytes(list)).data());
}

void keySearchSeeds(Corpus& corpus) {
  auto table = [](InputWriter& w) {
    const char* names[] = {"live concert.ogg", "Concert_100%.mp3", "o'brien - live.avi"};
    // A count byte of 3, matching the three entries written below.
    w.byte(3);
    for (uint8_t i = 0; i < 3; ++i) {
      // The byte `i` differs per entry, so the three entries are not identical.
      w.shortBytes(textBytes(names[i])).byte(4).text("trip").byte(i).byte(1);
    }
  };
  struct Search {
    uint8_t mode;
    const char* text;
  };
  for (Search s : {Search{1, "concert -live"}, Search{1, "100% o'brien"}, Search{1, "_ \\"},
                   Search{2, "trip"}, Search{0, "01010101010101010101010101010101"},
                   Search{3, "%02020202020202020202020202020202"}, Search{3, "- -"}}) {
    // Each search gets a fresh writer with the same table in front, so every seed stands alone.
    InputWriter w;
    table(w);
    w.byte(s.mode).byte(0).byte(10).text(s.text);
    corpus["key_search"].push_back(w.data());
  }
}

void consoleSeeds(Corpus& corpus) {
  // 32 hex characters, used wherever a console command takes a hash.
  const std::string hash = "0123456789abcdef0123456789abcdef";
  for (const std::string& line : std::vector<std::string>{
           "help", "search live concert", "unsearch live concert", "keys abc -def",
        "keys %" + hash, "download " + hash, "downloads", "cache", "cache -x y", "tasks",
        "decode " + hash, "remove " + hash, "purge " + hash, "nodes", "self", "status",
        "link " + hash, "download mivel:?h=" + hash + "&s=70000&n=a%20b%E9%9F%B3.txt"}) {
    // Each command line is its own seed, ending in a newline.
    corpus["console"].push_back(textBytes(line + "\n"));
  }
}

// The engine target's input: the two peers (speed, two keywords each), then actions, each an
// action byte (bit 0: the transfer link; bits 1 to 3: what) and what that action reads.
void engineSeeds(Corpus& corpus) {
  // Speed 30 with the keyword "mp3" for the first peer, speed 60 for the second.
  auto peers = [](InputWriter& w) {
    w.byte(30).shortBytes(textBytes("mp3")).byte(0);
    w.byte(60).byte(0).byte(0);
  };
  auto key = [](InputWriter& w, const char* name, bool shared) {
    w.shortBytes(textBytes(name)).byte(0).byte(shared ? 0xFF : 3);
    if (!shared) w.u32(4096);
    w.byte(1).byte(1).u16(1500);
  };
  auto query = [&](InputWriter& w, uint8_t flags, const char* keyword, bool viaSelf) {
    // The action byte `2 << 1` is action 2 on link 0, since bit 0 picks the link.
    w.byte(2 << 1).byte(flags).u16(7).shortBytes(textBytes(keyword));
    w.byte(2).byte(0).u32(0x7F000002).u16(4000).byte(viaSelf ? 1 : 0);
    if (!viaSelf) w.u32(0x0A000001).u16(4001);
    w.byte(2);
    key(w, "live concert.ogg", false);
    key(w, "shared.bin", true);
  };
  // Five seeds, each starting with the same two peers and then different actions.
  std::vector<InputWriter> seeds(5);
  for (InputWriter& w : seeds) peers(w);
  query(seeds[0], 0, "live", false);
  query(seeds[0], 1, "live", true);
  seeds[0].byte(4 << 1).byte(5 << 1).shortBytes(textBytes("concert")).u32(1);
  // `3 << 1 | 1` is 7: action 3 on link 1.
  seeds[1].byte(3 << 1 | 1).u32(5).byte(0).byte(0).byte(3);
  seeds[1].byte(3 << 1 | 1).u32(6).byte(0).byte(2).byte(1);
  // One action 1 per command class index, so every class is sent once.
  for (uint8_t i = 0; i < fuzz::commandClasses().size(); ++i) seeds[2].byte(1 << 1).byte(i).byte(0);
  query(seeds[3], 8, "0101010101010101", false);
  seeds[3].byte(6 << 1).byte(30).byte(0).byte(6 << 1).byte(30).byte(1).byte(6 << 1).byte(30).byte(2);
  seeds[3].byte(7 << 1);
  // Bytes 0 and 1 are both action 0 and differ only in bit 0, so each link gets one action-0
  // input.
  seeds[4].byte(0).byte(13).shortBytes(Bytes(30, 0)).byte(1).byte(11).shortBytes(Bytes(32, 1));
  for (InputWriter& w : seeds) corpus["engine"].push_back(w.data());
}

// The downloader target's input: the first block and the count, then the source's answers.
void downloaderSeeds(Corpus& corpus) {
  auto seed = [&](uint8_t first, uint8_t count, std::vector<uint8_t> answers) {
    // Layout: first block, block count, then the source's answers as raw bytes.
    corpus["downloader"].push_back(InputWriter().byte(first).byte(count).bytes(answers).data());
  };
  seed(0, 4, {0, 0, 0, 0, 0});
  seed(1, 2, {0, 0, 7});
  seed(0, 4, {0, 2, 3, 0});
  seed(2, 1, {6, 9, 0, 0, 0, 0});
  seed(0, 4, {0, 4, 0x10, 0, 0xFF});
  seed(0, 1, {5, 34, 0});
  seed(0, 1, {3, 1, 2, 3, 4});
}

// A call of every route, with the token, and a few without it or with a wrong one.
void webSeeds(Corpus& corpus) {
  // The hex MD5 of the text that WebFuzz's Node shares from its up folder, so hash calls name a
  // cache entry that exists.
  const std::string shared = toHex(md5(textBytes(fuzz::kWebSharedText)));
  auto seed = [&](uint8_t method, uint8_t token, std::string_view target, std::string_view body,
                  std::vector<std::string> headers = {}) {
    InputWriter w;
    w.byte(method).byte(token);
    // Only this mode carries its own Authorization text. Its 16-character token can never equal
    // the node's token, which Node checks to be 64 characters, so it is always a wrong token.
    if (token == fuzz::kTokenText) w.shortBytes(textBytes("Bearer 0123456789abcdef"));
    // The header count byte is followed by one length-prefixed line per header.
    w.shortBytes(textBytes(target)).byte(static_cast<uint8_t>(headers.size()));
    for (const std::string& line : headers) w.shortBytes(textBytes(line));
    // The body goes last as the rest of the input, which readRequest takes with `remaining()`.
    corpus["web"].push_back(w.text(body).data());
  };
  const uint8_t get = 0, post = 1, head = 2, right = fuzz::kRightToken;
  for (const char* path : {"/api/status", "/api/nodes", "/api/searchwords", "/api/downloads",
                           "/api/cache", "/api/cache?words=shared", "/api/tasks", "/api/settings",
                           "/api/events", "/api/keys?words=live+concert",
                           "/api/keys?mode=trip&words=abc", "/", "/app.js", "/style.css"}) {
    seed(get, right, path, "");
  }
  // `%25` decodes to '%', so the words are '%' followed by the hash, like the console's `keys %`
  // form.
  seed(get, right, "/api/keys?mode=hash&words=%25" + shared, "");
  seed(post, right, "/api/searchwords", R"({"words":"live concert"})");
  seed(post, right, "/api/searchwords/remove", R"({"words":"live concert"})");
  for (const char* path : {"/api/downloads", "/api/downloads/decode", "/api/downloads/remove",
                           "/api/downloads/purge"}) {
    seed(post, right, path, R"({"hash":")" + shared + R"("})");
  }
  seed(get, right, "/api/link?hash=" + shared, "");
  seed(post, right, "/api/downloads",
       R"({"link":"mivel:?h=)" + shared + R"(&s=5&n=%E9%9F%B3%20x.txt"})");
  seed(post, right, "/api/cache/delete", R"({"hash":")" + shared + R"(","force":true})");
  seed(post, right, "/api/settings", R"({"querylinks":"2","pace":"10"})");
  seed(post, right, "/api/settings", R"({"groups":["a","b","c"],"upcap":"0"})");
  seed(post, right, "/api/settings", R"({"up":"up"})");
  seed(post, right, "/api/settings", R"({"cache":"../elsewhere"})");
  seed(post, right, "/api/settings", R"({"http":"127.0.0.1:0"})");
  // The chunk size 13 is hex for 19, the length of the JSON object that follows.
  seed(post, right, "/api/searchwords", "13\r\n{\"words\":\"chunked\"}\r\n0\r\n\r\n",
       {"Transfer-Encoding: chunked"});
  seed(post, right, "/api/settings", "{not json");
  seed(get, right, "/api/status", "", {"Host: evil.example"});
  seed(post, right, "/api/searchwords", "\x1f\x8b", {"Content-Encoding: gzip"});
  seed(head, right, "/api/status", "");
  // Requests with no token, and with a wrong one, must be refused and leave the node's state
  // unchanged.
  seed(get, fuzz::kNoToken, "/api/status", "");
  seed(post, fuzz::kNoToken, "/api/searchwords", R"({"words":"live"})");
  seed(post, fuzz::kTokenText, "/api/settings", R"({"querylinks":"3"})");
}

// Connections' bytes in each framing, and requests the framing target frames itself.
void webFramingSeeds(Corpus& corpus) {
  auto raw = [&](uint8_t piece, std::string_view bytes) {
    // Mode byte 0 is not kFramedRequest, so WebFramingFuzz reads the rest as raw connection bytes;
    // a piece size of 0 hands them over in one piece.
    corpus["web_framing"].push_back(InputWriter().byte(0).byte(piece).text(bytes).data());
  };
  raw(0, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Two requests in one buffer, read in pieces of 3, so the reader must stop at the end of the
  // first.
  raw(3, "POST /api/searchwords HTTP/1.1\r\nContent-Length: 17\r\n\r\n{\"words\":\"live\"}"
         "GET /next HTTP/1.1\r\n\r\n");
  raw(5, "POST /api/searchwords HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;a=b\r\n{\"wor\r\nc\r\nds\":\"live\"}\r\n0\r\nX-Trailer: 1\r\n\r\n");
  // Fed a byte at a time, with an Expect header.
  raw(1, "POST /api/searchwords HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}");
  raw(0, "POST /api/searchwords HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}");
  // A leading empty line and bare line feeds in an HTTP/1.0 head.
  raw(0, "\r\nGET / HTTP/1.0\nHost: a\n\n");

  auto framed = [&](uint8_t piece, bool chunked, size_t size, std::vector<uint8_t> chunks) {
    InputWriter w;
    // The body size goes in as a u16; checkFramed takes it modulo 1024, so 100, 400, 600 and 700
    // stay as they are.
    w.byte(fuzz::kFramedRequest).byte(piece).byte(chunked ? 1 : 0).u16(static_cast<uint16_t>(size));
    w.text(std::string(size, 'b')).bytes(chunks);
    corpus["web_framing"].push_back(w.data());
  };
  framed(0, false, 100, {});
  // 600 bytes is over the 512-byte body bound, so checkFramed expects a 413 refusal.
  framed(7, false, 600, {});
  // Chunks of 100 (lower-case size, an extension), 255 (upper case) and the rest; a trailer line.
  framed(2, true, 400, {100, 0, 1, 3, 'x', '=', '1', 255, 1, 0, 0, 0, 0, 1, 4, 'a', 'b', 'c', 'd'});
  // A single chunk holding the whole 700-byte body, which is over the bound and so expects a 413
  // refusal.
  framed(0, true, 700, {0, 0, 0, 0});
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output folder.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  const fs::path output = argv[1];
  Corpus corpus;
  commandSeeds(corpus);
  pumpSeeds(corpus);
  nodeAddressSeeds(corpus);
  settingsSeeds(corpus, fuzz::scratchFolder());
  keySearchSeeds(corpus);
  consoleSeeds(corpus);
  engineSeeds(corpus);
  downloaderSeeds(corpus);
  webSeeds(corpus);
  webFramingSeeds(corpus);
  for (const auto& [target, seeds] : corpus) {
    const fs::path folder = output / target;
    // Each target's folder is emptied first, so no seeds from an earlier, larger run are left
    // behind; other folders under OUTPUT are untouched.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (size_t i = 0; i < seeds.size(); ++i) {
      // Seeds are named by their index in the order they were added.
      std::ofstream out(folder / ("seed-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()),
                static_cast<std::streamsize>(seeds[i].size()));
    }
  }
  return 0;
}
