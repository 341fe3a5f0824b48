#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivel {

// A name that came from another node, reduced to a plain file name: the part after the last "/"
// or "\", without control characters; "." and ".." give an empty name. Whatever a peer sends,
// the result names a file inside the folder it is joined to (or nothing).
std::string plainFileName(std::string_view name);

// The name cut to at most maxBytes bytes, at a UTF-8 character boundary; a short extension
// (the text after the last ".") is kept and the part before it is cut. Names that fit are
// returned unchanged.
std::string fitFileName(std::string_view name, size_t maxBytes);

// The last component of a local path.
std::string baseName(std::string_view path);

// MD5 of a whole file read in 4096-byte pieces; throws FileError when it cannot be read. Adds the
// number of bytes read to *size when given.
std::vector<uint8_t> md5OfFile(const std::string& path, uint64_t* size = nullptr);

}  // namespace mivel
