/*
 * Converts between UTF-8 and CP932 with iconv, using one descriptor per direction and per thread.
 * Text made only of bytes below 0x80 is returned as a copy without touching iconv. Any other text
 * goes through Converter::convert, which grows its buffer as needed and throws CodePageError on
 * bad input.
 */
#include "platform/CodePage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace mivel {

namespace {

constexpr const char* kCodePage = "CP932";

// iconv descriptors are not thread-safe and costly to open, so each thread keeps its own.
class Converter {
 public:
  // Throws CodePageError when the system's iconv offers no such conversion.
  Converter(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw CodePageError("no conversion from " + from + " to " + to);
    }
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::string convert(std::string_view input, const char* what) {
    // Resets the shift state, so a conversion that failed midway earlier leaves nothing behind for
    // this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // First guess at the output size is twice the input plus 8 bytes; 10 input bytes start with
    // 28.
    std::string out(input.size() * 2 + 8, '\0');
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    size_t done = 0;
    for (;;) {
      char* outPtr = out.data() + done;
      size_t outLeft = out.size() - done;
      size_t r = iconv(cd_, &in, &inLeft, &outPtr, &outLeft);
      // iconv moves in, inLeft and outPtr past what it handled, so the bytes written so far and
      // the rest of the input carry over into the next pass.
      done = out.size() - outLeft;
      if (r != static_cast<size_t>(-1)) {
        // Flush any shift state.
        outPtr = out.data() + done;
        outLeft = out.size() - done;
        if (iconv(cd_, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
          throw CodePageError(std::string(what) + ": incomplete text");
        }
        done = out.size() - outLeft;
        break;
      }
      // The output buffer was full: it doubles and the loop goes on from where the input stopped.
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ means a sequence with no form in the target encoding; any other failure, such as
      // EINVAL for a sequence cut off at the end, is reported as incomplete text.
      throw CodePageError(std::string(what) + (errno == EILSEQ ? ": unconvertible character"
                                                               : ": incomplete text"));
    }
    out.resize(done);
    return out;
  }

 private:
  iconv_t cd_;
};

Converter& toMultiByteConverter() {
  // Made on a thread's first call and closed when that thread ends.
  thread_local Converter converter(kCodePage, "UTF-8");
  return converter;
}

Converter& fromMultiByteConverter() {
  thread_local Converter converter("UTF-8", kCodePage);
  return converter;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string toMultiByte(std::string_view utf8) {
  if (isAscii(utf8)) return std::string(utf8);
  return toMultiByteConverter().convert(utf8, "toMultiByte");
}

std::string fromMultiByte(std::string_view multiByte) {
  if (isAscii(multiByte)) return std::string(multiByte);
  return fromMultiByteConverter().convert(multiByte, "fromMultiByte");
}

}  // namespace mivel
