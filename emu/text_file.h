// The emulated board's small files (its world file, the air's entries, the unit files its
// programs read and write): read whole, written whole under a temporary name and renamed
// into place, and their "key=value" lines split. Host paths throughout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

// Reads the file whole into *text. With a limit, reading stops once more than `limit` bytes
// are in (the caller takes such a text for what it is: no file of its kind is that long).
// no_follow: a symbolic link in the last place is not followed (the read fails). False when
// the file cannot be opened; *text is then left as it was.
bool emu_read_text(const std::string& path, std::string* text, size_t limit = 0, bool no_follow = false);

// Writes all of text to fd (again after an interrupted write). False on an error.
bool emu_write_all(int fd, std::string_view text);

// Writes text whole into `tmp` (made with `mode`, exactly), then renames it over `path`, so
// that a reader sees the old file or the new one, never half of one. A temporary file it
// made is gone either way. no_follow: a symbolic link at `tmp` is not written through (the
// write fails and leaves the link).
bool emu_write_replace(const std::string& path, const std::string& tmp, std::string_view text, mode_t mode,
                       bool no_follow = false);

// Splits a line at its first '=' into the key before and the value after, as they stand
// (the caller trims where its format allows blanks). False for a line without '='.
bool emu_split_key_value(std::string_view line, std::string* key, std::string* value);
