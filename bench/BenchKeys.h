#pragma once

#include <memory>
#include <string>

#include "platform/Md5.h"
#include "search/KeyTable.h"

namespace mivel::bench {

// The keys the key-table benchmarks search: names of artists, albums and tracks, so that a word
// matches a few or many of them; each hash is the MD5 of its name.
inline KeyList benchKeys(int count) {
  KeyList keys;
  for (int i = 0; i < count; ++i) {
    auto key = std::make_shared<NyKeyInformation>();
    std::string name = "artist" + std::to_string(i % 300) + " album" + std::to_string(i % 1000) +
                       " track" + std::to_string(i) + (i % 3 == 0 ? ".mp3" : ".avi");
    key->setHash(md5(name));
    key->setName(name);
    key->setSize(static_cast<uint32_t>(i * 4096));
    key->setTimer(1500);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace mivel::bench
