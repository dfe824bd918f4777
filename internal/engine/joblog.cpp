#include "engine/joblog.h"

namespace corvid::engine {

std::string jobLog::stamp() const {
  const Time t = now_ ? now_() : Time::Now();
  return "[" + t.Local().Format("%Y-%m-%d %H:%M:%S") + "] ";
}

void jobLog::writeRaw(const std::string& bytes) {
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
