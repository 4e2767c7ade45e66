/*
 * Checks take_quit_file_blocking at a path in three states. A missing path gives false and logs
 * nothing. A regular file is removed and gives true. An empty directory also gives true, but it
 * stays in place and exactly one Error event is logged.
 */
#include "quit.hpp"

#include <gtest/gtest.h>

#include "log.hpp"
#include "test_support.hpp"

TEST(TakeQuitFile, RemovesAFileAndCountsADirectoryWithoutRemovingIt) {
  TempDir dir;
  const auto quit = dir.path() / "quit";
  LogCapture log;

  EXPECT_FALSE(take_quit_file_blocking(quit));
  EXPECT_TRUE(log.messages().empty());

  dir.write("quit", "anything");
  EXPECT_TRUE(take_quit_file_blocking(quit));
  EXPECT_FALSE(std::filesystem::exists(quit));

  std::filesystem::create_directory(quit);  // empty, and still not removed
  EXPECT_TRUE(take_quit_file_blocking(quit));
  EXPECT_TRUE(std::filesystem::is_directory(quit));
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].level, Level::Error);
  EXPECT_EQ(log.events()[0].message,
            "cannot remove quit file " + quit.string() + ": Is a directory (os error 21)");
}
