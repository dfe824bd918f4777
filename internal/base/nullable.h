// Containers that remember "never set" apart from "set but empty".
//
// The configuration file and the peers that read it tell a list that was never
// filled (written as null) from one that was emptied (written as []), and a
// byte field that was never set (null) from one set to nothing (""). These
// types carry that one extra bit through a load-and-save cycle so that files
// come back exactly as they went in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid {

// A std::vector that also knows "null". Default-constructed it is null;
// constructing or assigning from a vector or a braced list, and push_back,
// emplace_back, insert, assign and resize make it non-null. clear() keeps the
// state (an emptied list stays non-null); set_null() returns to null.
template <class T>
class List : public std::vector<T> {
  using Base = std::vector<T>;

 public:
  List() = default;
  List(const Base& v) : Base(v), null_(false) {}
  List(Base&& v) : Base(std::move(v)), null_(false) {}
  List(std::initializer_list<T> il) : Base(il), null_(false) {}

  List& operator=(const Base& v) {
    Base::operator=(v);
    null_ = false;
    return *this;
  }
  List& operator=(Base&& v) {
    Base::operator=(std::move(v));
    null_ = false;
    return *this;
  }
  List& operator=(std::initializer_list<T> il) {
    Base::operator=(il);
    null_ = false;
    return *this;
  }

  // A list that holds elements is never null, however they got there.
  bool is_null() const { return null_ && this->empty(); }
  void set_null() {
    this->clear();
    null_ = true;
  }
  // Non-null and empty: what [] reads as.
  void set_empty() {
    this->clear();
    null_ = false;
  }

  template <class... A>
  void push_back(A&&... a) {
    Base::push_back(std::forward<A>(a)...);
    null_ = false;
  }
  template <class... A>
  decltype(auto) emplace_back(A&&... a) {
    null_ = false;
    return Base::emplace_back(std::forward<A>(a)...);
  }
  template <class... A>
  auto insert(A&&... a) {
    null_ = false;
    return Base::insert(std::forward<A>(a)...);
  }
  template <class... A>
  void assign(A&&... a) {
    Base::assign(std::forward<A>(a)...);
    null_ = false;
  }
  void assign(std::initializer_list<T> il) {
    Base::assign(il);
    null_ = false;
  }
  template <class... A>
  void resize(A&&... a) {
    Base::resize(std::forward<A>(a)...);
    null_ = false;
  }

  friend bool operator==(const List& a, const List& b) {
    return a.is_null() == b.is_null() && static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  // Against a plain vector only the elements count.
  friend bool operator==(const List& a, const Base& b) { return static_cast<const Base&>(a) == b; }

 private:
  bool null_ = true;
};

// Binary data (a std::string of bytes) that also knows "null". Written as
// standard Base64 in JSON, null when never set. Default-constructed it is
// null; constructing or assigning any string (even an empty one), assign and
// append make it non-null.
class Bytes : public std::string {
 public:
  Bytes() = default;
  Bytes(const std::string& s) : std::string(s), null_(false) {}
  Bytes(std::string&& s) : std::string(std::move(s)), null_(false) {}
  Bytes(std::string_view s) : std::string(s), null_(false) {}
  Bytes(const char* s) : std::string(s), null_(false) {}

  Bytes& operator=(const std::string& s) {
    std::string::operator=(s);
    null_ = false;
    return *this;
  }
  Bytes& operator=(std::string&& s) {
    std::string::operator=(std::move(s));
    null_ = false;
    return *this;
  }
  Bytes& operator=(std::string_view s) {
    std::string::operator=(s);
    null_ = false;
    return *this;
  }
  Bytes& operator=(const char* s) {
    std::string::operator=(s);
    null_ = false;
    return *this;
  }

  template <class... A>
  Bytes& assign(A&&... a) {
    std::string::assign(std::forward<A>(a)...);
    null_ = false;
    return *this;
  }
  template <class... A>
  Bytes& append(A&&... a) {
    std::string::append(std::forward<A>(a)...);
    null_ = false;
    return *this;
  }

  bool is_null() const { return null_ && this->empty(); }
  void set_null() {
    this->clear();
    null_ = true;
  }
  const std::string& str() const { return *this; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.is_null() == b.is_null() && static_cast<const std::string&>(a) == static_cast<const std::string&>(b);
  }
  // Against plain text only the bytes count.
  friend bool operator==(const Bytes& a, const std::string& b) { return static_cast<const std::string&>(a) == b; }
  friend bool operator==(const Bytes& a, std::string_view b) { return std::string_view(a) == b; }
  friend bool operator==(const Bytes& a, const char* b) { return std::string_view(a) == b; }

 private:
  bool null_ = true;
};

}  // namespace corvid
