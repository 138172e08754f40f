// Reads a JPEG file with libjpeg, as a viewer of a snapshot would: the picture as RGB24 and
// its size, and the time code it shows.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
extern "C" {
#include <jpeglib.h>
}

#include "emu/mpp/mpp_emu_ctl.h"

struct JpegPicture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // w * 3 bytes per row
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
  // The time code the picture shows; false when it shows none.
  bool timecode(uint64_t* time_us, uint32_t* frame_no) const {
    return !rgb.empty() && mpp_emu_timecode_read_rgb(rgb.data(), w * 3, w, h, time_us, frame_no);
  }
};

namespace jpeg_read_detail {
struct Error {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] inline void fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Error*>(cinfo->err)->jump, 1); }
// A warning (data cut short or damaged) fails the read too.
inline void message(j_common_ptr cinfo, int level) {
  if (level < 0) fail(cinfo);
}
inline void silent(j_common_ptr) {}
}  // namespace jpeg_read_detail

// Decodes a whole JPEG file in memory; false when it is not one libjpeg reads cleanly.
inline bool jpeg_decode(const std::vector<uint8_t>& file, JpegPicture* out) {
  using namespace jpeg_read_detail;
  if (file.empty()) return false;
  jpeg_decompress_struct c;
  std::memset(&c, 0, sizeof c);
  Error e;
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = fail;
  e.mgr.emit_message = message;
  e.mgr.output_message = silent;
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  out->w = static_cast<int>(c.output_width);
  out->h = static_cast<int>(c.output_height);
  const size_t row = static_cast<size_t>(out->w) * 3;
  out->rgb.assign(row * static_cast<size_t>(out->h), 0);
  while (c.output_scanline < c.output_height) {
    JSAMPROW line = out->rgb.data() + row * c.output_scanline;
    jpeg_read_scanlines(&c, &line, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// Reads and decodes a JPEG file from disk.
inline bool jpeg_decode_file(const std::string& path, JpegPicture* out) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return jpeg_decode(bytes, out);
}

// Mean absolute difference per channel of two pictures of the same size; -1 when the sizes differ.
inline double jpeg_picture_difference(const JpegPicture& a, const std::vector<uint8_t>& rgb, int w, int h) {
  if (a.w != w || a.h != h || a.rgb.size() != rgb.size() || rgb.empty()) return -1;
  uint64_t sum = 0;
  for (size_t i = 0; i < rgb.size(); ++i)
    sum += static_cast<uint64_t>(a.rgb[i] > rgb[i] ? a.rgb[i] - rgb[i] : rgb[i] - a.rgb[i]);
  return static_cast<double>(sum) / static_cast<double>(rgb.size());
}
