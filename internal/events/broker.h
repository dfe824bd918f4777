// The event broker: the agent's Bus. Every job event is turned into one
// shared Event and offered to every subscriber queue without waiting, so a
// slow or stuck subscriber never holds up a job. A full queue loses progress
// events; a "done" event displaces the oldest queued events instead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "events/queue.h"
#include "model/model.h"

namespace corvid::events {

class Broker : public model::Bus {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void JobDone(const model::JobRecord& job) override;
  void JobProgress(const model::Progress& progress) override;

  struct Subscription {
    int64_t id = 0;
    std::shared_ptr<EventQueue> queue;
  };
  // A new subscriber queue holding up to capacity events.
  Subscription Subscribe(size_t capacity);
  // Removes and closes the queue; an unknown id does nothing.
  void Unsubscribe(int64_t id);

 private:
  void Publish(const EventPtr& event, bool must_deliver);

  std::mutex mu_;  // one fan-out at a time: subscribers see each publisher's events in order
  std::map<int64_t, std::shared_ptr<EventQueue>> subs_;
  int64_t next_ = 0;
};

std::shared_ptr<Broker> NewBroker();

}  // namespace corvid::events
