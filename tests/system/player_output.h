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
