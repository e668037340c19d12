// The exchange writes its diagnostic lines to standard output. While one of
// these lives they go to /dev/null instead, at the same cost of a write
// each, so that the benchmark's report stays readable.
#pragma once

#include <fstream>
#include <iostream>

class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(&null_)) { null_.open("/dev/null", std::ios::out); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
  ~QuietStdout() { std::cout.rdbuf(saved_); }

 private:
  std::filebuf null_;
  std::streambuf* saved_;
};
