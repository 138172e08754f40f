// What the real-player system tests read from a player's output: the frame lines of
// ffmpeg's framecrc listing per stream, and every line of ffmpeg run with "-v error" that is
// not part of that listing (an error it printed).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system/tx_unit_fixture.h"

// The presentation times of stream `index`'s frames in a framecrc listing, in its order.
inline std::vector<long long> framecrc_pts(const std::string& output, int index) {
  std::vector<long long> pts;
  const std::string head = std::to_string(index) + ", ";
  for (auto& l : lines_of(output)) {
    if (l.rfind(head, 0) != 0) continue;
    long long dts = 0, pt = 0;
    if (std::sscanf(l.c_str() + head.size(), "%lld, %lld", &dts, &pt) == 2) pts.push_back(pt);
  }
  return pts;
}

// The lines of an "ffmpeg -v error ... -f framecrc -" run that are neither the listing's
// header lines (#...) nor its frame lines: the errors ffmpeg printed.
inline std::vector<std::string> player_error_lines(const std::string& output) {
  std::vector<std::string> errors;
  for (auto& l : lines_of(output)) {
    if (l.empty() || l[0] == '#') continue;
    if (l.size() > 3 && (l[0] >= '0' && l[0] <= '9') && l.find(", ") == 1) continue;
    errors.push_back(l);
  }
  return errors;
}

// The frames of one stream follow each other: every presentation time after the first is
// later than the one before (an audio track whose packets carry duplicate or backward
// timestamps fails this).
inline bool strictly_rising(const std::vector<long long>& pts) {
  for (size_t i = 1; i < pts.size(); ++i) {
    if (pts[i] <= pts[i - 1]) return false;
  }
  return true;
}

// A GStreamer pipeline that plays the video track of an RTSP URL through the standard
// depayloader, parser and decoder and hands `pictures` decoded pictures to a fakesink that
// prints each one. Warnings of the depayloader and the parser are printed (GST_DEBUG level 2).
inline std::vector<std::string> gst_h264_decode_argv(const std::string& url, int pictures) {
  // rtspsrc's `timeout` is how long it waits for UDP packets (microseconds) before it would
  // retry over TCP; `tcp-timeout` bounds its RTSP requests; both 60 s for a busy machine.
  // Its UDP socket buffer holds a key frame's burst.
  return {"/usr/bin/gst-launch-1.0", "-v", "rtspsrc", "name=src", "location=" + url, "protocols=udp",
          "timeout=60000000", "tcp-timeout=60000000", "udp-buffer-size=4194304", "src.", "!", "queue", "!",
          "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink", "silent=false",
          "num-buffers=" + std::to_string(pictures)};
}
inline std::vector<std::string> gst_h264_decode_env() {
  return {"GST_DEBUG_NO_COLOR=1", "GST_DEBUG=rtph264depay:2,h264parse:2,avdec_h264:2,libav:2"};
}

// Decoded pictures that reached the fakesink of a gst_h264_decode_argv pipeline.
inline int gst_pictures(const std::string& output) {
  int n = 0;
  for (auto& l : lines_of(output)) n += l.find("chain   ******* (fakesink0:sink)") != std::string::npos;
  return n;
}

// The warning and error lines that the depayloader, parser and decoder printed.
inline std::vector<std::string> gst_h264_warnings(const std::string& output) {
  std::vector<std::string> out;
  for (auto& l : lines_of(output)) {
    const bool level = l.find("WARN ") != std::string::npos || l.find("ERROR ") != std::string::npos;
    const bool element = l.find("rtph264depay") != std::string::npos || l.find("h264parse") != std::string::npos ||
                         l.find("avdec_h264") != std::string::npos || l.find("libav") != std::string::npos;
    if (level && element) out.push_back(l);
  }
  return out;
}

// The lines of an ffmpeg run at "-v warning" that tell of timestamps or parameter sets
// gone wrong.
inline std::vector<std::string> ffmpeg_stream_complaints(const std::string& output) {
  std::vector<std::string> out;
  for (auto& l : lines_of(output)) {
    if (l.find("non monotonically increasing dts") != std::string::npos || l.find("Missing PPS") != std::string::npos ||
        l.find("non-existing PPS") != std::string::npos || l.find("no frame!") != std::string::npos ||
        l.find("rror while decoding") != std::string::npos || l.find("concealing") != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

// The arguments of an ffmpeg that plays `input` (its input options and -i URL) into the
// null output, as a person checking a stream runs it: video only, `frames` pictures, at
// "-v warning" with the progress line kept (-stats). The null output takes the frames'
// times in periods of the stream's stated frame rate, so two frames closer than one period
// make it print "non monotonically increasing dts".
inline std::vector<std::string> ffmpeg_null_argv(const std::vector<std::string>& input, int frames) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-v", "warning", "-stats"};
  for (auto& a : input) argv.push_back(a);
  for (auto a : {"-an", "-frames:v"}) argv.push_back(a);
  argv.push_back(std::to_string(frames));
  for (auto a : {"-f", "null", "-"}) argv.push_back(a);
  return argv;
}

// The pictures an ffmpeg_null_argv run's last progress line ("frame=  150 ...") counts.
inline int ffmpeg_progress_frames(const std::string& output) {
  int frames = -1;
  for (size_t at = output.find("frame="); at != std::string::npos; at = output.find("frame=", at + 6)) {
    int n = 0;
    if (std::sscanf(output.c_str() + at, "frame=%d", &n) == 1) frames = n;
  }
  return frames;
}

// Pictures per second that a framecrc listing's video presentation times show (in the
// time base its "#tb 0: N/D" line names).
inline double framecrc_rate(const std::string& output) {
  long long num = 0, den = 0;
  for (auto& l : lines_of(output)) {
    if (std::sscanf(l.c_str(), "#tb 0: %lld/%lld", &num, &den) == 2) break;
  }
  auto pts = framecrc_pts(output, 0);
  if (num <= 0 || den <= 0 || pts.size() < 2 || pts.back() <= pts.front()) return 0;
  const double seconds = static_cast<double>(pts.back() - pts.front()) * static_cast<double>(num) / static_cast<double>(den);
  return static_cast<double>(pts.size() - 1) / seconds;
}
