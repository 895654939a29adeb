// hit-counter-cgi: the same hit, answered as a CGI program, for web servers
// that reach a program only that way (nginx and Caddy through fcgiwrap, IIS
// through #exec cgi): a header block that forbids caching, then exactly the
// fragment that hit-counter writes, failure messages included, so that the
// including page shows what it would show with #exec cmd. Run as
// /hit-counter.svg (its SCRIPT_NAME ends so), the hit is answered with the
// SVG image instead, for a plain <img> (svg_image.h). A HEAD request gets
// the headers and counts no hit. Everything goes out in one write; a
// failure's cause goes to standard error and to the system log.
#include "counter_location.h"
#include "hit_run.h"
#include "picture_files.h"
#include "platform.h"
#include "svg_image.h"

namespace {

constexpr char kProgram[] = "hit-counter-cgi";

// The most of a request's body that is read (and dropped) before the
// answer, and for how long: as much as the responder takes, and a little
// less than the snippets wait for an answer.
constexpr size_t kMostBodyBytes = 1024 * 1024;
constexpr int kMostBodyMs = 2000;

void SayFailure(const hit::Output& log) {
  if (log.size() == 0) return;
  platform::WriteStderr(log.data(), log.size());
  // Not every server that runs the CGI form keeps its standard error
  // (Debian 12's Caddy drops what fcgiwrap passes on), so the cause also
  // goes where every administrator looks.
  platform::WriteSystemLog(HIT_COUNTER_SYSTEM_LOG, log.data(), log.size());
}

// The image's answer and the pictures it reads, kept out of the stack.
char image_answer[svg::kMaxAnswerBytes];
svg::PictureFile picture_files[svg::kPicturesOfOneText];

int AnswerImage() {
  svg::Buffer out(image_answer, sizeof image_answer);
  out.Append(svg::kImageHeaders);
  int status = 0;
  hit::Output log;
  if (!platform::IsHeadRequest()) {
    svg::Pictures pictures(HC_PATH(HIT_COUNTER_PICTURES_DIRECTORY), picture_files,
                           svg::kPicturesOfOneText);
    status = svg::RunImageHit(HC_PATH(HIT_COUNTER_FILE), &pictures, kProgram, &out, &log);
  }
  platform::WriteStdout(out.data(), out.size());
  SayFailure(log);
  return status;
}

}  // namespace

int main() {
  platform::PrepareProcess();
  platform::DrainRequestBody(kMostBodyBytes, kMostBodyMs);
  if (platform::RequestVariableEndsWith("SCRIPT_NAME", svg::kImagePath)) return AnswerImage();
  hit::Output out;
  out.Append(hit::kCgiHeaders);
  int status = 0;
  hit::Output log;
  if (!platform::IsHeadRequest()) {
    status = hit::RunHit(HC_PATH(HIT_COUNTER_FILE), kProgram, &out, &log);
  }
  platform::WriteStdout(out.data(), out.size());
  SayFailure(log);
  return status;
}
