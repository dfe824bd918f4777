#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace corvid {
namespace {

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

void Pad(std::string& out, std::string_view body, const Spec& sp) {
  size_t w = sp.width < 0 ? 0 : static_cast<size_t>(sp.width);
  size_t len = Utf8Count(body);
  if (len >= w) {
    out += body;
    return;
  }
  size_t pad = w - len;
  if (sp.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (sp.zero && sp.verb != 's' && sp.verb != 'q' && sp.verb != 'v') {
    // zero padding goes after a sign
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(pad, '0');
    out += body.substr(signLen);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

std::string IntText(const FmtArg& a, const Spec& sp) {
  bool neg = false;
  uint64_t mag = 0;
  if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kChar) {
    neg = a.i() < 0;
    mag = neg ? (~static_cast<uint64_t>(a.i()) + 1) : static_cast<uint64_t>(a.i());
  } else {
    mag = a.u();
  }
  char buf[80];
  int base = (sp.verb == 'x' || sp.verb == 'X') ? 16 : (sp.verb == 'o' ? 8 : (sp.verb == 'b' ? 2 : 10));
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (sp.verb == 'X') {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.precision >= 0 && digits.size() < static_cast<size_t>(sp.precision)) {
    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (neg) prefix = "-";
  else if (sp.plus) prefix = "+";
  else if (sp.space) prefix = " ";
  if (sp.sharp && base == 16) prefix += (sp.verb == 'X' ? "0X" : "0x");
  return prefix + digits;
}

std::string FloatText(double v, const Spec& sp) {
  if (sp.verb == 'v' || (sp.verb == 'g' && sp.precision < 0)) {
    std::string s = FormatFloat(v);
    if (sp.plus && v >= 0) s.insert(0, "+");
    return s;
  }
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  f += '.';
  f += std::to_string(sp.precision < 0 ? 6 : sp.precision);
  f += (sp.verb == 'e' || sp.verb == 'E' || sp.verb == 'g' || sp.verb == 'G') ? sp.verb : 'f';
  char buf[512];
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return buf;
}

std::string Bad(const Spec& sp, std::string_view type, std::string_view value) {
  std::string s = "%!";
  s += sp.verb;
  s += '(';
  s += type;
  s += '=';
  s += value;
  s += ')';
  return s;
}

std::string ValueText(const FmtArg& a, const Spec& sp, const Error** wrapped) {
  using K = FmtArg::Kind;
  char v = sp.verb;
  switch (a.kind()) {
    case K::kString:
      if (v == 's' || v == 'v') {
        if (sp.precision >= 0) return std::string(Utf8Prefix(a.str(), static_cast<size_t>(sp.precision)));
        return std::string(a.str());
      }
      if (v == 'q') return Quote(a.str());
      if (v == 'x' || v == 'X') {
        static const char* lo = "0123456789abcdef";
        static const char* up = "0123456789ABCDEF";
        const char* d = v == 'x' ? lo : up;
        std::string s;
        for (unsigned char c : a.str()) {
          s += d[c >> 4];
          s += d[c & 15];
        }
        return s;
      }
      return Bad(sp, "string", a.str());
    case K::kBool:
      if (v == 't' || v == 'v') return a.b() ? "true" : "false";
      return Bad(sp, "bool", a.b() ? "true" : "false");
    case K::kChar:
      if (v == 'c') return std::string(1, static_cast<char>(a.i()));
      if (v == 'q') return Quote(std::string(1, static_cast<char>(a.i())));
      if (v == 'd' || v == 'v' || v == 'x' || v == 'X') return IntText(a, sp);
      return Bad(sp, "int32", std::to_string(a.i()));
    case K::kInt:
    case K::kUint:
      if (v == 'd' || v == 'v' || v == 'x' || v == 'X' || v == 'o' || v == 'b') return IntText(a, sp);
      if (v == 'c') return Utf8Encode(static_cast<uint32_t>(a.kind() == K::kInt ? a.i() : static_cast<int64_t>(a.u())));
      if (v == 'f' || v == 'e' || v == 'g') {
        return FloatText(a.kind() == K::kInt ? static_cast<double>(a.i()) : static_cast<double>(a.u()), sp);
      }
      {
        Spec d = sp;
        d.verb = 'd';
        return Bad(sp, a.kind() == K::kInt ? "int64" : "uint64", IntText(a, d));
      }
    case K::kFloat:
      if (v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G' || v == 'v') return FloatText(a.f(), sp);
      return Bad(sp, "float64", FormatFloat(a.f()));
    case K::kError:
      if (v == 'w' && wrapped != nullptr && *wrapped == nullptr) *wrapped = a.err();
      if (v == 's' || v == 'v' || v == 'w') return a.err()->message();
      if (v == 'q') return Quote(a.err()->message());
      return Bad(sp, "error", a.err()->message());
    case K::kStrings: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : *a.strs()) {
        if (!first) s += ' ';
        first = false;
        if (v == 'q') s += Quote(e);
        else s += e;
      }
      s += ']';
      return s;
    }
  }
  return "%!?";
}

}  // namespace

namespace detail {

std::string Format(std::string_view fmt, const FmtArg* args, size_t n, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.precision = sp.precision * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (argi >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    Pad(out, ValueText(args[argi++], sp, wrapped), sp);
  }
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      Spec sp;
      sp.verb = 'v';
      out += ValueText(args[k], sp, nullptr);
    }
    out += ')';
  }
  return out;
}

}  // namespace detail

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  auto hex_byte = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  Utf8Walk(
      s,
      [&](unsigned char c) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\a': out += "\\a"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\v': out += "\\v"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              hex_byte(c);
            } else {
              out += static_cast<char>(c);
            }
        }
      },
      hex_byte,
      [&](uint32_t cp, std::string_view bytes) {
        if (Utf8IsPrint(cp)) {
          out.append(bytes);
          return;
        }
        char buf[16];
        if (cp > 0xffff) std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
        else std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out += buf;
      });
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  char buf[64];
  if (a < 1e-4 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes at least two exponent digits: 1e-07 stays, 1e+21 stays.
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    char sign = exp[0];
    std::string digits = exp.substr(1);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + sign + digits;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace corvid
