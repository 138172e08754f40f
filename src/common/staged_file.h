// A new content for a file of the unit, written whole into a temporary file beside it and
// flushed (staged), then put in place by one rename (committed), or dropped. A crash at any
// point leaves the old file or the new one whole; a full disk fails the staging, never the
// commit, so a change that must land in two files together stages both first and commits
// them only when both are staged.
//
// Every write of data goes through port_file_write. Host paths throughout (port_path).
#pragma once

#include <string>
#include <sys/types.h>

struct StagedFile {
  std::string host;     // the file the commit puts in place
  std::string tmp;      // the staged content; empty when nothing is staged
  bool absent = false;  // the commit removes the file (what keep_old staged for a missing one)
  int error = 0;        // errno of the last step that failed
};

// Stages `text` for the file at host path `host`, with `mode`. 0, or -1 (f->error says why;
// nothing is left behind).
int staged_file_write(StagedFile* f, const std::string& host, const std::string& text, mode_t mode);
// Stages the file's present content and mode, or its absence, so that a later commit puts it
// back as it is now. 0, or -1 (f->error).
int staged_file_keep_old(StagedFile* f, const std::string& host);
// Puts the staged content in place (or removes the file, for a staged absence), then flushes
// the folder, so the change outlasts a power cut. 0, or -1 (f->error; the staged file is
// gone either way).
int staged_file_commit(StagedFile* f);
// Removes the staged content; the file stays as it is.
void staged_file_drop(StagedFile* f);

// Writes a file whole: staged and committed. 0, or -1 with errno.
int file_write_whole(const std::string& host, const std::string& text, mode_t mode);
// Makes a rename or a removal in the folder of a host path last across a power cut.
void sync_folder_of(const std::string& host);
