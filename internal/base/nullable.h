// Containers that remember "never set" apart from "set but empty".
//
// The configuration file and the peers that read it tell a list that was never
// filled (written as null) from one that was emptied (written as []), and a
// byte field that was never set (null) from one set to nothing (""). These
// types carry that one extra bit through a load-and-save cycle so that files
// come back exactly as they went in.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvid {

// The null bit shared by List and Bytes: default-constructed a value is null;
// constructing or assigning anything from the underlying type makes it
// non-null; set_null() returns to null. A value that holds data is never
// null, however the data got there.
template <class Base>
class NullTracked : public Base {
 public:
  NullTracked() = default;
  template <class U>
    requires std::constructible_from<Base, U&&> && (!std::same_as<std::remove_cvref_t<U>, NullTracked>)
  NullTracked(U&& u) : Base(std::forward<U>(u)), null_(false) {}  // NOLINT(google-explicit-constructor)

  template <class U>
    requires std::assignable_from<Base&, U&&> && (!std::same_as<std::remove_cvref_t<U>, NullTracked>)
  NullTracked& operator=(U&& u) {
    Base::operator=(std::forward<U>(u));
    null_ = false;
    return *this;
  }

  bool is_null() const { return null_ && this->empty(); }
  void set_null() {
    this->clear();
    null_ = true;
  }

 protected:
  // Equal null state and equal contents.
  bool equals(const NullTracked& o) const {
    return is_null() == o.is_null() && static_cast<const Base&>(*this) == static_cast<const Base&>(o);
  }

  void mark_set() { null_ = false; }

 private:
  bool null_ = true;
};

// A std::vector that also knows "null". Growing it (push_back, emplace_back,
// insert, assign, resize) makes it non-null; clear() keeps the state (an
// emptied list stays non-null).
template <class T>
class List : public NullTracked<std::vector<T>> {
  using Base = std::vector<T>;
  using Tracked = NullTracked<Base>;

 public:
  using Tracked::Tracked;
  using Tracked::operator=;
  List() = default;
  List(std::initializer_list<T> il) : Tracked(Base(il)) {}
  List& operator=(std::initializer_list<T> il) {
    Tracked::operator=(Base(il));
    return *this;
  }

  // Non-null and empty: what [] reads as.
  void set_empty() {
    this->clear();
    this->mark_set();
  }

  template <class... A>
  void push_back(A&&... a) {
    Base::push_back(std::forward<A>(a)...);
    this->mark_set();
  }
  template <class... A>
  decltype(auto) emplace_back(A&&... a) {
    this->mark_set();
    return Base::emplace_back(std::forward<A>(a)...);
  }
  template <class... A>
  auto insert(A&&... a) {
    this->mark_set();
    return Base::insert(std::forward<A>(a)...);
  }
  template <class... A>
  void assign(A&&... a) {
    Base::assign(std::forward<A>(a)...);
    this->mark_set();
  }
  void assign(std::initializer_list<T> il) {
    Base::assign(il);
    this->mark_set();
  }
  template <class... A>
  void resize(A&&... a) {
    Base::resize(std::forward<A>(a)...);
    this->mark_set();
  }

  friend bool operator==(const List& a, const List& b) { return a.equals(b); }
  // Against a plain vector only the elements count.
  friend bool operator==(const List& a, const Base& b) { return static_cast<const Base&>(a) == b; }
};

// Binary data (a std::string of bytes) that also knows "null". Written as
// standard Base64 in JSON, null when never set. assign and append make it
// non-null.
class Bytes : public NullTracked<std::string> {
  using Tracked = NullTracked<std::string>;

 public:
  using Tracked::Tracked;
  using Tracked::operator=;
  Bytes() = default;

  template <class... A>
  Bytes& assign(A&&... a) {
    std::string::assign(std::forward<A>(a)...);
    mark_set();
    return *this;
  }
  template <class... A>
  Bytes& append(A&&... a) {
    std::string::append(std::forward<A>(a)...);
    mark_set();
    return *this;
  }
  const std::string& str() const { return *this; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.equals(b); }
  // Against plain text only the bytes count.
  friend bool operator==(const Bytes& a, const std::string& b) { return static_cast<const std::string&>(a) == b; }
  friend bool operator==(const Bytes& a, std::string_view b) { return std::string_view(a) == b; }
  friend bool operator==(const Bytes& a, const char* b) { return std::string_view(a) == b; }
};

}  // namespace corvid
