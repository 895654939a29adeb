#include "hit_run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Markup(const std::string& text) {
  hit::Output out;
  hit::AppendDigitElements(text.c_str(), &out);
  return std::string(out.data(), out.size());
}

std::string Element(const std::string& name) {
  return "<IMG SRC=\"/Images/Count-GIFs/" + name + ".Gif\" BORDER=\"0\">";
}

TEST(DigitElements, OneElementPerByteBackToBack) {
  EXPECT_EQ(Markup(""), "");
  EXPECT_EQ(Markup("7"), "<IMG SRC=\"/Images/Count-GIFs/7.Gif\" BORDER=\"0\">");
  EXPECT_EQ(Markup("41"), Element("4") + Element("1"));
  EXPECT_EQ(Markup("-12"), Element("-") + Element("1") + Element("2"));
  EXPECT_EQ(Markup("0123456789"), Element("0") + Element("1") + Element("2") + Element("3") +
                                      Element("4") + Element("5") + Element("6") + Element("7") +
                                      Element("8") + Element("9"));
}

TEST(DigitElements, EscapesEveryByteThatIsNotUrlSafe) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {" ", "%20"},  {"\"", "%22"},   {"<", "%3C"},    {">", "%3E"},    {"&", "%26"},
      {"'", "%27"},  {"%", "%25"},    {"/", "%2F"},    {"+", "%2B"},    {"\r", "%0D"},
      {"\n", "%0A"}, {"\x01", "%01"}, {"\x7F", "%7F"}, {"\xFF", "%FF"}, {"\x80", "%80"},
      {"A", "A"},    {"z", "z"},      {".", "."},      {"_", "_"},      {"~", "~"},
  };
  for (const Case& c : cases) EXPECT_EQ(Markup(c.text), Element(c.name)) << int{c.text[0]};
}

TEST(DigitElements, LongestTextFitsTheOutput) {
  // Eleven bytes that all need escaping, then the longest message.
  hit::Output out;
  hit::AppendDigitElements("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", &out);
  out.Append(hit::kRewriteOpenFailed);
  std::string all(out.data(), out.size());
  EXPECT_EQ(all.size(), 11 * Element("%01").size() + sizeof hit::kRewriteOpenFailed - 1);
  EXPECT_TRUE(all.ends_with(hit::kRewriteOpenFailed));
}

}  // namespace
