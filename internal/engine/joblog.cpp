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
  std::string bytes = blank_before ? "\n" : "";
  bytes.append(stamp());
  bytes.append(message);
  bytes.push_back('\n');
  if (f_) (void)f_->Write(bytes);
  if (full_) (void)full_->Write(bytes);
}

void jobLog::close() {
  if (f_) (void)f_->Flush();
  if (full_) (void)full_->Flush();
  f_.reset();
  full_.reset();
}

}  // namespace corvid::engine
