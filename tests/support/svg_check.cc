/*
 * Parses SVG with expat and keeps what the tests compare: the root's size and view box, its cells
 * in document order, and its title and text. The expat handlers share one State, handed to them as
 * user data; a handler that meets something unexpected records a reason and lets the parse go on,
 * and ParseSvg turns a recorded reason into nullopt at the end. ImageOf checks and strips the
 * response headers first, and FakeGif builds picture bytes for tests.
 */
#include "svg_check.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace testing_support {
namespace {

constexpr char kSvgNamespace[] = "http://www.w3.org/2000/svg";
constexpr char kDataPrefix[] = "data:image/gif;base64,";

// Packs four digits of 6 bits into 24 bits and writes them as up to three bytes. "TWE=" has digits
// 19, 22, 4 and one pad, which gives 0x4D, 0x61 and no third byte: "Ma". Empty text decodes to an
// empty string, not nullopt.
std::optional<std::string> DecodeBase64(const std::string& text) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned bits = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      size_t digit = kDigits.find(c);
      // Padding counts only in the last two places of the last group, and no digit may follow it:
      // "TW=E" is refused.
      if (c == '=' && k >= 2 && i + 4 == text.size()) {
        ++pad;
        digit = 0;
      } else if (digit == std::string::npos || pad > 0) {
        return std::nullopt;
      }
      bits = bits << 6 | static_cast<unsigned>(digit);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::optional<long long> Number(const std::string& text) {
  // Twelve digits stay far below the limit of long long, so the sum cannot overflow. As signs are
  // refused too, a result is never negative, which leaves -1 free as NumberOf's mark for a bad
  // value.
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct State {
  ParsedSvg svg;
  std::string why;
  std::vector<std::string> open;  // the elements open, outermost first
};

// The first reason wins, since later ones may only follow from it.
void Refuse(State* state, const std::string& why) {
  if (state->why.empty()) state->why = why;
}

// The element's attributes by name; a name it does not expect is refused.
std::map<std::string, std::string> Attributes(State* state, const std::string& element,
                                              const XML_Char** attributes,
                                              const std::vector<std::string>& allowed) {
  std::map<std::string, std::string> found;
  // expat passes names and values in turn, ended by a null name, hence the step of two.
  for (size_t i = 0; attributes[i] != nullptr; i += 2) {
    const std::string name = attributes[i];
    bool expected = false;
    for (const std::string& a : allowed) expected = expected || a == name;
    if (!expected) Refuse(state, "<" + element + "> has an attribute " + name);
    found[name] = attributes[i + 1];
  }
  return found;
}

long long NumberOf(State* state, const std::map<std::string, std::string>& attributes,
                   const std::string& name) {
  auto at = attributes.find(name);
  std::optional<long long> n = at == attributes.end() ? std::nullopt : Number(at->second);
  if (!n) Refuse(state, "attribute " + name + " is no number");
  return n ? *n : -1;
}

void Start(void* data, const XML_Char* qualified, const XML_Char** attributes) {
  State* state = static_cast<State*>(data);
  // Namespaced names come as "URI|local".
  std::string name = qualified;
  const std::string prefix = std::string(kSvgNamespace) + "|";
  if (name.compare(0, prefix.size(), prefix) != 0) {
    Refuse(state, "an element outside the SVG namespace: " + name);
  } else {
    name = name.substr(prefix.size());
  }
  const std::string parent = state->open.empty() ? "" : state->open.back();
  // Pushed before any return below, so that the pop in End always matches. The parent was copied
  // first, as it is the back of the same vector.
  state->open.push_back(name);
  if (name == "svg") {
    if (!parent.empty()) Refuse(state, "a nested <svg>");
    auto a = Attributes(state, name, attributes, {"width", "height", "viewBox"});
    state->svg.width = NumberOf(state, a, "width");
    state->svg.height = NumberOf(state, a, "height");
    // A missing viewBox is no refusal here: it reads as an empty string.
    state->svg.view_box = a["viewBox"];
    return;
  }
  // This also catches a root other than <svg>, whose parent is the empty string.
  if (parent != "svg") Refuse(state, "<" + name + "> is not in <svg>");
  if (name == "title" || name == "text") {
    // Called only for its refusals; the values are not kept.
    Attributes(state, name, attributes, {"x", "y", "font-family", "font-size", "fill"});
    return;
  }
  if (name == "image" || name == "rect") {
    auto a = Attributes(state, name, attributes,
                        {"x", "y", "width", "height", "href", "fill", "stroke"});
    // The failure picture's ground is a rect of the whole size.
    if (name == "rect" && a["width"] == "100%") return;
    SvgCell cell;
    cell.image = name == "image";
    cell.x = NumberOf(state, a, "x");
    cell.y = NumberOf(state, a, "y");
    cell.width = NumberOf(state, a, "width");
    cell.height = NumberOf(state, a, "height");
    if (cell.image) {
      const std::string href = a["href"];
      std::optional<std::string> bytes;
      if (href.compare(0, strlen(kDataPrefix), kDataPrefix) == 0) {
        bytes = DecodeBase64(href.substr(strlen(kDataPrefix)));
      }
      if (!bytes) Refuse(state, "an <image> whose href is no GIF data: address");
      cell.bytes = bytes.value_or("");
    } else if (a["fill"] != "none") {
      Refuse(state, "a placeholder that is not empty");
    }
    state->svg.cells.push_back(cell);
    return;
  }
  Refuse(state, "an element it does not write: " + name);
}

void End(void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); }

// expat may deliver one run of text in several calls, so the pieces are appended. Whitespace
// counts as well: a line break directly inside <svg> is refused.
void Characters(void* data, const XML_Char* text, int length) {
  State* state = static_cast<State*>(data);
  const std::string where = state->open.empty() ? "" : state->open.back();
  const std::string chars(text, static_cast<size_t>(length));
  if (where == "title") {
    state->svg.title += chars;
  } else if (where == "text") {
    state->svg.text += chars;
  } else {
    Refuse(state, "character data in <" + where + ">");
  }
}

}  // namespace

std::optional<ParsedSvg> ParseSvg(const std::string& svg, std::string* why) {
  State state;
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, Start, End);
  XML_SetCharacterDataHandler(parser, Characters);
  // The final 1 marks the input as complete, so a document cut short is an error.
  const bool parsed =
      XML_Parse(parser, svg.data(), static_cast<int>(svg.size()), 1) == XML_STATUS_OK;
  if (!parsed) {
    // Replaces any reason from the handlers, and must run before the parser is freed, because it
    // asks the parser for the error and its position.
    state.why = std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                " at byte " + std::to_string(XML_GetCurrentByteIndex(parser));
  }
  XML_ParserFree(parser);
  if (!state.why.empty()) {
    *why = state.why;
    return std::nullopt;
  }
  return state.svg;
}

// Width and height are written low byte first, in 16 bits each: 300 becomes 0x2C, 0x01. Values
// above 65535 do not fit.
std::string FakeGif(int width, int height, const std::string& filler) {
  std::string gif = "GIF89a";
  gif += static_cast<char>(width & 0xFF);
  gif += static_cast<char>(width >> 8);
  gif += static_cast<char>(height & 0xFF);
  gif += static_cast<char>(height >> 8);
  gif += std::string(3, '\0');
  return gif + filler + ";";
}

std::optional<ParsedSvg> ImageOf(const std::string& answer) {
  // The array's size includes its terminating null, which the answer does not carry.
  const size_t headers = sizeof kImageHeaders - 1;
  if (answer.compare(0, headers, kImageHeaders) != 0) {
    ADD_FAILURE() << "not the image headers: " << answer.substr(0, 200);
    return std::nullopt;
  }
  std::string why;
  std::optional<ParsedSvg> svg = ParseSvg(answer.substr(headers), &why);
  if (!svg) ADD_FAILURE() << why << ": " << answer.substr(0, 400);
  return svg;
}

}  // namespace testing_support
