// The filter that cuts the selected databases and tables out of a mysqldump
// file. It streams: one line at a time is looked at, runs of copied lines are
// written straight from the read buffer, so dumps far larger than memory
// filter at close to the speed of reading them.
#include <cstring>
#include <optional>

#include "database/database.h"
#include "sys/files.h"
#include "sys/process.h"

namespace corvid::database {
namespace {

constexpr size_t kReadChunk = 1u << 20;
constexpr size_t kMaxLine = 64u << 20;
constexpr size_t kOutBuffer = 64u << 10;

// A back-quoted identifier at the start of text, as mysqldump writes it
// (a back-quote inside the name doubled); nullopt when there is none.
std::optional<std::string> QuotedName(std::string_view text) {
  if (text.empty() || text[0] != '`') return std::nullopt;
  std::string name;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '`') {
      name += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '`') {
      name += '`';
      ++i;
    } else {
      if (name.empty()) return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> NameAfter(std::string_view line, std::string_view prefix) {
  if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return QuotedName(line.substr(prefix.size()));
}

// Batches small writes; large pieces go straight through.
class OutBuffer {
 public:
  explicit OutBuffer(Writer& w) : w_(w) { buf_.reserve(kOutBuffer); }
  Result<void> Write(std::string_view data) {
    if (buf_.size() + data.size() > kOutBuffer) {
      CORVID_TRY(Flush());
      if (data.size() >= kOutBuffer) return w_.Write(data);
    }
    buf_.append(data);
    return {};
  }
  Result<void> Flush() {
    if (buf_.empty()) return {};
    auto r = w_.Write(buf_);
    buf_.clear();
    return r;
  }

 private:
  Writer& w_;
  std::string buf_;
};

class Filter {
 public:
  Filter(const Selection& selection, OutBuffer& out) : selection_(selection), out_(out) {}

  // One line without its line feed (a carriage return before it dropped).
  Result<void> Line(std::string_view line) {
    bool copy_line = copying_;
    if (auto db = NameAfter(line, "-- Current Database: "); db || (db = NameAfter(line, "USE "))) {
      selected_ = selection_.count(*db) > 0;
      current_ = std::move(*db);
      copying_ = copy_line = selected_;
    } else if (auto table = NameAfter(line, "-- Table structure for table ")) {
      bool chosen = false;
      if (selected_) {
        const auto& tables = selection_.at(current_);
        chosen = tables.empty();
        for (const auto& t : tables) chosen = chosen || t == *table;
      }
      copying_ = copy_line = chosen;
    }
    if (!copy_line) return {};
    CORVID_TRY(out_.Write(line));
    return out_.Write("\n");
  }

 private:
  const Selection& selection_;
  OutBuffer& out_;
  std::string current_;
  bool selected_ = false;
  bool copying_ = true;  // the dump's opening lines are always kept
};

Result<void> CopyAll(sys::File& in, OutBuffer& out) {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, in.Read(buf.data(), buf.size()));
    if (n == 0) return out.Flush();
    CORVID_TRY(out.Write(std::string_view(buf.data(), n)));
  }
}

}  // namespace

Result<void> WriteFilteredMySQLDump(const std::string& source, const Selection& selection, Writer& w) {
  CORVID_ASSIGN_OR_RETURN(sys::File in, sys::File::Open(source));
  OutBuffer out(w);
  if (selection.empty()) return CopyAll(in, out);

  Filter filter(selection, out);
  std::string buf(kReadChunk, '\0');
  size_t begin = 0, end = 0;  // unread bytes are buf[begin, end)
  bool eof = false;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf.data() + begin, '\n', end - begin));
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(nl - (buf.data() + begin));
      if (len > kMaxLine) return Unexpected(sys::ErrLineTooLong);
      std::string_view line(buf.data() + begin, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      CORVID_TRY(filter.Line(line));
      begin += len + 1;
      continue;
    }
    if (eof) {
      if (begin < end) {
        std::string_view line(buf.data() + begin, end - begin);
        if (line.back() == '\r') line.remove_suffix(1);
        CORVID_TRY(filter.Line(line));
      }
      break;
    }
    // Keep the partial line at the front and read more behind it.
    size_t partial = end - begin;
    if (partial > kMaxLine) return Unexpected(sys::ErrLineTooLong);
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, partial);
      begin = 0;
      end = partial;
    }
    if (buf.size() - end < kReadChunk / 2) buf.resize(std::max(buf.size() * 2, end + kReadChunk));
    CORVID_ASSIGN_OR_RETURN(size_t n, in.Read(buf.data() + end, buf.size() - end));
    if (n == 0) eof = true;
    end += n;
  }
  return out.Flush();
}

}  // namespace corvid::database
