// The emulated board's small-file helpers: the whole read with its limit, the replacing
// write and the key=value split that its world file, air entries and programs' files share.
#include "emu/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

TEST(EmuTextFile, ReadsWholeUpToItsLimitAndRefusesWhatCannotBeOpened) {
  TempRoot root;
  const std::string path = root.path() + "/f.txt";
  // That is 12305 bytes: three full 4096-byte blocks and a 17-byte tail, so a reader that drops a
  // short last block fails the comparison.
  const std::string big(3 * 4096 + 17, 'x');
  write_file(path, big);
  // Starts non-empty, so a read that appended to the string instead of replacing it would fail.
  std::string text = "old";
  ASSERT_TRUE(emu_read_text(path, &text));
  EXPECT_EQ(text, big) << "read whole, past one buffer";
  ASSERT_TRUE(emu_read_text(path, &text, 4096));
  EXPECT_GT(text.size(), 4096u) << "a text over the limit is seen as one";
  EXPECT_LT(text.size(), big.size()) << "and reading stops there";

  const std::string link = root.path() + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  text = "kept";
  // The same link reads fine by default, which ties the refusal below to the flag and not to a
  // broken link.
  EXPECT_TRUE(emu_read_text(link, &text));
  text = "kept";
  EXPECT_FALSE(emu_read_text(link, &text, 0, true)) << "no_follow: a link is not read through";
  // A failed read leaves the caller's string alone.
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(emu_read_text(root.path() + "/missing", &text));
  EXPECT_EQ(text, "kept");
}

TEST(EmuTextFile, ReplacesWholeWithItsModeAndLeavesNoTemporaryFile) {
  TempRoot root;
  const std::string path = root.path() + "/entry";
  const std::string tmp = path + ".tmp";
  write_file(path, "before\n");
  ASSERT_TRUE(emu_write_replace(path, tmp, "after\n", 0600));
  EXPECT_EQ(read_file(path), "after\n");
  EXPECT_FALSE(file_exists(tmp));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving permissions, set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A temporary name that cannot be made: the file stays as it was.
  EXPECT_FALSE(emu_write_replace(path, root.path() + "/no/such/folder/tmp", "lost\n", 0600));
  EXPECT_EQ(read_file(path), "after\n");
  // no_follow: a link at the temporary name is not written through.
  const std::string target = root.path() + "/target";
  write_file(target, "target\n");
  // symlink fails if the name exists, so this step relies on the first replace having left nothing
  // at tmp.
  ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
  EXPECT_FALSE(emu_write_replace(path, tmp, "lost\n", 0600, true));
  EXPECT_EQ(read_file(target), "target\n");
  EXPECT_EQ(read_file(path), "after\n");
}

TEST(EmuTextFile, SplitsAtTheFirstEqualsSignAndKeepsBlanks) {
  struct Case {
    const char* line;
    bool split;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"ssid=PLOR", true, "ssid", "PLOR"},
      {"wpa_passphrase=a=b=c", true, "wpa_passphrase", "a=b=c"},
      {" key = value ", true, " key ", " value "},
      {"empty=", true, "empty", ""},
      {"=value", true, "", "value"},
      {"no equals sign", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // Fresh strings for each row, so no row can pass on what an earlier one left behind.
    std::string key, value;
    EXPECT_EQ(emu_split_key_value(c.line, &key, &value), c.split) << c.line;
    // Only a line without an equals sign is refused; "=value" still splits, with an empty key.
    // After a refusal the outputs are not checked.
    if (!c.split) continue;
    EXPECT_EQ(key, c.key) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

}  // namespace
