#include "base/io.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvid {

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<void> TailBuffer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
  } else {
    buf_.append(data);
    if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  }
  return {};
}

std::string TailBuffer::str() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

Result<void> CappedBuffer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t room = limit_ - std::min(limit_, buf_.size());
  if (data.size() > room) truncated_ = true;
  buf_.append(data.substr(0, room));
  return {};
}

std::string CappedBuffer::str() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

std::string CappedBuffer::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(buf_, std::string());
}

bool CappedBuffer::truncated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return truncated_;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, r.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<uint64_t> Copy(Writer& dst, Reader& src) {
  uint64_t total = 0;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, src.Read(buf.data(), buf.size()));
    if (n == 0) return total;
    CORVID_TRY(dst.Write(std::string_view(buf.data(), n)));
    total += n;
  }
}

}  // namespace corvid
