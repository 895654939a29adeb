// The fixed fragment that the benchmark's stand-ins print where a hit prints
// its count: six digit pictures, as many as the counter shows at the
// benchmark's counts.
#pragma once

#define BENCH_DIGIT(d) "<IMG SRC=\"/Images/Count-GIFs/" d ".Gif\" BORDER=\"0\">"
#define BENCH_FRAGMENT \
  BENCH_DIGIT("1")     \
  BENCH_DIGIT("2") BENCH_DIGIT("3") BENCH_DIGIT("4") BENCH_DIGIT("5") BENCH_DIGIT("6")
