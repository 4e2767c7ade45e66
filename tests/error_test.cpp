/*
 * Tests how an `Error`, a message plus a list of causes, is turned into text. `render` joins the
 * message and every cause with ": " on one line. `top_level_report` writes an "Error:" line and
 * then a "Caused by:" block. That block leaves a single cause unnumbered, numbers several causes
 * from 0 and indents continuation lines under their text.
 */
#include "error.hpp"

#include <gtest/gtest.h>

TEST(Error, RendersTheWholeChainOnOneLine) {
  EXPECT_EQ(render(Error("stream ended")), "stream ended");
  const Error inner("missing field `id`");
  EXPECT_EQ(render(Error::wrap("parsing board feed", inner)),
            "parsing board feed: missing field `id`");
  // `wrap` puts the outer message first and moves the inner error's message ahead of its own
  // causes, so the causes read "middle" then "inner".
  const Error deep = Error::wrap("outer", Error("middle", {"inner"}));
  EXPECT_EQ(deep.causes, (std::vector<std::string>{"middle", "inner"}));
  EXPECT_EQ(render(deep), "outer: middle: inner");
}

TEST(Error, TopLevelReport) {
  struct Case {
    const char* label;
    Error error;
    std::string want;
  } cases[] = {
      {"no cause", Error("Address already in use (os error 98)"),
       "Error: Address already in use (os error 98)\n"},
      {"one cause is not numbered",
       Error::with_cause("cannot read config file x.hjson",
                         "No such file or directory (os error 2)"),
       "Error: cannot read config file x.hjson\n\nCaused by:\n    No such file or directory (os "
       "error 2)\n"},
      {"two causes are numbered from 0, right-aligned in five", Error("top", {"first", "second"}),
       "Error: top\n\nCaused by:\n    0: first\n    1: second\n"},
      {"continuation lines are indented", Error("top", {"a\nb", "c"}),
       "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      {"continuation of a single cause", Error("top", {"a\nb"}),
       "Error: top\n\nCaused by:\n    a\n    b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(top_level_report(c.error), c.want);
  }
  // Eleven causes push the index to two digits; right-aligned in five columns, "10:" gets three
  // leading spaces where "0:" gets four.
  Error many("top");
  for (int i = 0; i < 11; ++i) many.causes.push_back("c");
  EXPECT_NE(top_level_report(many).find("\n   10: c\n"), std::string::npos);
}
