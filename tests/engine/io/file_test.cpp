// Files and folders: OS error texts, modes under the umask, parents created on the way.
#include "engine/io/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "support/test_support.h"

namespace kelvad {
namespace {

TEST(Io, OsErrorText) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(Io, CreateDirAllAndFiles) {
  test::TempDir dir;
  mode_t old = umask(022);
  ASSERT_TRUE(create_dir_all(dir / "a/b/c").has_value());
  ASSERT_TRUE(create_dir_all(dir / "a/b/c").has_value()) << "an existing folder is fine";
  ASSERT_TRUE(create_dir_all(dir / "a/b/c/").has_value());
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto f = File::create_truncate(dir / "a/file");
  ASSERT_TRUE(f.has_value());
  const std::string text = "hello";
  ASSERT_TRUE(f->write_all(std::as_bytes(std::span(text))).has_value());
  ASSERT_TRUE(f->close().has_value());
  ASSERT_EQ(stat((dir / "a/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(old);

  auto under_file = create_dir_all(dir / "a/file/x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().text(), "Not a directory (os error 20)");
  auto on_file = create_dir_all(dir / "a/file");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().text(), "File exists (os error 17)");

  const std::string with_nul = dir / std::string("a/file\0x", 8);
  EXPECT_EQ(File::open_read(with_nul).error().text(), "Invalid argument (os error 22)")
      << "a NUL must not cut the path short";
  EXPECT_EQ(create_dir_all(with_nul).error().text(), "Invalid argument (os error 22)");

  auto r = File::open_read(dir / "a/file");
  ASSERT_TRUE(r.has_value());
  std::byte buf[16];
  auto n = read_full(*r, buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
}

TEST(Io, OpenReadRefusesWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir dir;
  test::write_file(dir / "f.zip", "PK");
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe.zip", (dir / "to-pipe.zip").c_str()), 0);
  ASSERT_EQ(::symlink("f.zip", (dir / "to-file.zip").c_str()), 0);
  // Opening a pipe for reading would wait for a writer forever: this test would hang.
  struct Case {
    std::string path;
    std::string want;  // empty: opens
  } cases[] = {
      {dir / "pipe.zip", "不是普通文件"},
      {dir / "to-pipe.zip", "不是普通文件"},
      {"/dev/null", "不是普通文件"},
      {dir.path(), os_error_text(EISDIR)},
      {dir / "missing", os_error_text(ENOENT)},
      {dir / "f.zip", ""},
      {dir / "to-file.zip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = File::open_read(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual once open";
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace kelvad
