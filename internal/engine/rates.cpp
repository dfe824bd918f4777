/*
 * Turns running byte totals into smoothed rates, and numbers and names into text fit for logs and
 * file names. The meter keeps the time and totals of its last computed rate, so callers pass
 * totals, not differences. The text helpers keep no state.
 */
#include "engine/rates.h"

#include <chrono>

#include "base/format.h"

namespace corvid::engine {

rateMeter::rateMeter(Clock::duration sample, double smoothing, ClockFunc now)
    : sample_(sample), smoothing_(smoothing), nowFn_(now ? std::move(now) : ClockFunc(&Clock::now)) {}

std::pair<uint64_t, uint64_t> rateMeter::update(int64_t read_total, int64_t write_total) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = nowFn_();
  if (!started_) {
    started_ = true;
    lastT_ = now;
    lastRead_ = read_total;
    lastWrite_ = write_total;
    return {0, 0};
  }
  const double dt = std::chrono::duration<double>(now - lastT_).count();
  const double sample = std::chrono::duration<double>(sample_).count();
  // The old time and totals stay, so these bytes count in the next computed rate. The second test
  // prevents a division by zero when the sample span is zero.
  if (dt < sample || dt <= 0) {
    return {static_cast<uint64_t>(readBps_), static_cast<uint64_t>(writeBps_)};
  }
  auto smooth = [this](double stored, double instant) {
    if (instant < 0) instant = 0;
    // With smoothing 0.3, a stored 100 and a new 200 give 130; a stored 0 takes the new rate
    // whole.
    return stored == 0 ? instant : instant * smoothing_ + stored * (1 - smoothing_);
  };
  readBps_ = smooth(readBps_, static_cast<double>(read_total - lastRead_) / dt);
  writeBps_ = smooth(writeBps_, static_cast<double>(write_total - lastWrite_) / dt);
  lastT_ = now;
  lastRead_ = read_total;
  lastWrite_ = write_total;
  return {static_cast<uint64_t>(readBps_), static_cast<uint64_t>(writeBps_)};
}

namespace {

// n in binary units with one decimal; suffix follows the unit letter.
std::string unitText(uint64_t n, std::string_view suffix) {
  if (n < 1024) return Sprintf("%d B", n);
  int exp = 0;
  double div = 1024;
  // For 5 GiB, q runs 5242880, 5120, 5, so exp is 2 and the text "5.0 G" plus suffix. The largest
  // uint64_t reaches exp 5, the last letter.
  for (uint64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return Sprintf("%.1f %c%s", static_cast<double>(n) / div, "KMGTPE"[exp], suffix);
}

}  // namespace

std::string humanBytes(uint64_t n) { return unitText(n, "iB"); }

std::string fmtRate(uint64_t bytes_per_sec) { return unitText(bytes_per_sec, "B"); }

std::string fileNameReplacer(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ' ':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace corvid::engine
