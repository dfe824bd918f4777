#include "engine/joblog.h"

namespace corvid::engine {

std::string jobLog::stamp() const {
  const Time t = now_ ? now_() : Time::Now();
  std::string out = "[";
  out.append(t.Local().Format("%Y-%m-%d %H:%M:%S"));
  out.append("] ");
  return out;
}

void jobLog::writeLine(bool blank_before, const std::string& message) {
  std::string bytes = stamp();
  bytes.append(message);
  bytes.push_back('\n');
  // Each write is one record of the log file: the empty line is one of its
  // own.
  for (LogFile* f : {f_.get(), full_.get()}) {
    if (f == nullptr) continue;
    if (blank_before) (void)f->Write("\n");
    (void)f->Write(bytes);
  }
}

void jobLog::close() {
  if (f_) (void)f_->Flush();
  if (full_) (void)full_->Flush();
  f_.reset();
  full_.reset();
}

}  // namespace corvid::engine
