#include "testing/fake_dirnames.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" dirent* __real_readdir(DIR* dir);
extern "C" dirent* __wrap_readdir(DIR* dir);

namespace corvid::testkit {
namespace {

std::mutex mu;
std::map<std::string, std::string> shown;  // by real name; empty: no fake

}  // namespace

FakeDirNames::FakeDirNames(std::map<std::string, std::string> shown_for_real) {
  std::lock_guard<std::mutex> lock(mu);
  shown = std::move(shown_for_real);
}

FakeDirNames::~FakeDirNames() {
  std::lock_guard<std::mutex> lock(mu);
  shown.clear();
}

}  // namespace corvid::testkit

extern "C" dirent* __wrap_readdir(DIR* dir) {
  dirent* e = __real_readdir(dir);
  if (e == nullptr) return e;
  std::lock_guard<std::mutex> lock(corvid::testkit::mu);
  auto it = corvid::testkit::shown.find(e->d_name);
  if (it == corvid::testkit::shown.end()) return e;
  // A copy with the other name; the real record may be shorter than a
  // whole dirent, so it is copied field by field.
  thread_local dirent fake;
  fake.d_ino = e->d_ino;
  fake.d_off = e->d_off;
  fake.d_reclen = e->d_reclen;
  fake.d_type = e->d_type;
  std::memset(fake.d_name, 0, sizeof fake.d_name);
  std::memcpy(fake.d_name, it->second.data(), std::min(it->second.size(), sizeof fake.d_name - 1));
  return &fake;
}
