#pragma once

#include <string_view>

namespace mivel {

// A file of the web page, compiled into the program.
struct PageFile {
  std::string_view path;  // as requested: "/", "/app.js", ...
  std::string_view contentType;
  std::string_view content;
};

// The page's files; null for a path that is none of them.
const PageFile* findPageFile(std::string_view path);

}  // namespace mivel
