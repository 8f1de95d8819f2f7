#pragma once
// Compressed streams made with zlib, for the tests and the fuzz target of the body decoder.

#define ZLIB_CONST
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace deflate_streams {

struct DeflateEnd {
  void operator()(z_stream* stream) const noexcept {
    deflateEnd(stream);
    delete stream;
  }
};

}  // namespace deflate_streams

// `data` compressed in the format `windowBits` picks, as zlib's deflateInit2 takes it: 31 gzip, 15
// zlib's (HTTP's deflate), -15 bare deflate data. A stream zlib cannot make ends the process: every
// case built on it would be wrong.
inline std::string compressed(std::string_view data, int windowBits) {
  const std::unique_ptr<z_stream, deflate_streams::DeflateEnd> z(new z_stream{});
  if (deflateInit2(z.get(), 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(z.get(), data.size()), '\0');
  z->next_in = reinterpret_cast<const Bytef*>(data.data());
  z->avail_in = static_cast<uInt>(data.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  if (deflate(z.get(), Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z->total_out);
  return out;
}
