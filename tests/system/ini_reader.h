// The settings file as Python's configparser reads it, for the system tests: a check by a
// reader that is not ours.
#pragma once

#include <cstdio>
#include <string>

// "section.key=value" lines, one a value, in the file's order; what the reader said on an
// error when it could not read the file.
inline std::string configparser_dump(const std::string& path) {
  std::string cmd =
      "python3 -c \"import configparser,sys\n"
      "c=configparser.ConfigParser(interpolation=None)\n"
      "c.read_file(open(sys.argv[1]))\n"
      "[print(s+'.'+k+'='+v) for s in c.sections() for k,v in c[s].items()]\" '" +
      path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}
