// What the process holds on disk that its destructors would undo, for an
// end that skips them (_exit: the console's bounded end after a signal,
// the agent's end while jobs still run): a named temporary file, room a
// file system set aside for a write in place. Each registers what undoes
// it for as long as it lives (an UndoAtEnd), and UndoAllAtEnd does it for
// all of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace corvid::sys {

// A write or a commit after UndoAllAtEnd undid what it would write into.
inline const Error ErrProcessEnding = Error("the process is ending: nothing more is written");

class UndoAtEnd {
 public:
  // Held by the owner around each write and each commit, so that the undo
  // never runs in the middle of one.
  class Held {
   public:
    Held() = default;

   private:
    friend class UndoAtEnd;
    explicit Held(std::unique_lock<std::timed_mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::timed_mutex> lock_;
  };

  UndoAtEnd() = default;  // registers nothing
  // Registers undo (which must not block for long, and runs at most once)
  // until the token is released. Once UndoAllAtEnd has begun, undo runs at
  // once, here: the process is ending.
  static UndoAtEnd Register(std::function<void()> undo);
  UndoAtEnd(UndoAtEnd&& o) noexcept;
  UndoAtEnd& operator=(UndoAtEnd&& o) noexcept;
  UndoAtEnd(const UndoAtEnd&) = delete;
  UndoAtEnd& operator=(const UndoAtEnd&) = delete;
  ~UndoAtEnd() { (void)Release(); }

  // Waits for an undo under way; ErrProcessEnding once the undo ran, and
  // then the caller writes nothing more. An empty token is always held.
  Result<Held> Hold() const;
  // Unregisters (never while Held by the caller), waiting for an undo under
  // way; whether the undo ran, so that the owner does not do it again.
  bool Release();
  // The owner's own undo (a destructor's): runs the registered undo here,
  // unless the process's end ran it already, and only then unregisters, so
  // that an end that comes meanwhile waits for it (within its bound)
  // instead of finding nothing to undo. Never while Held by the caller.
  // False for a token that registers nothing: the owner undoes itself.
  bool UndoNow();

  struct Entry;  // defined where it is used only

 private:
  explicit UndoAtEnd(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

struct UndoneAtEnd {
  int undone = 0;  // undone here
  int left = 0;    // still held by their owners at `until` (a write into a mount that hangs)
};

// Undoes everything registered, each once no write or commit of its
// owner is under way, and from then on refuses their writes. One that its
// owner still holds at `until` is left as it is (a named temporary is
// swept by the next write of that file). For the process's last moments:
// whatever registers afterwards is undone at once.
UndoneAtEnd UndoAllAtEnd(Clock::time_point until);

// UndoAllAtEnd on a thread of its own, waited for until `until`: the
// caller is never held longer, whatever the undo waits on.
void UndoAllAtEndWithin(Clock::time_point until);

}  // namespace corvid::sys
